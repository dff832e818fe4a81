// veko's entry points into the shared network helpers, with veko's messages.
#include "veko_tcp.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hwkit.h"
#include "nethelp.h"
#include "owners.h"

namespace {

using nethelp::NetMsg;
using nethelp::Sink;

// Each helper pairs a format with the log sink and a level, so the message table below reads as a
// level plus text; nothing is printed until a shared helper uses an entry.
constexpr NetMsg info(const char* fmt) { return {Sink::Log, HWKIT_LOG_INFO, fmt}; }
constexpr NetMsg debug(const char* fmt) { return {Sink::Log, HWKIT_LOG_DEBUG, fmt}; }
constexpr NetMsg error(const char* fmt) { return {Sink::Log, HWKIT_LOG_ERROR, fmt}; }

// The settings every veko entry point hands to the shared helpers. A "%.0s" conversion consumes a
// string argument and prints none of it, so those lines show only the errno; the server failure
// line prints its first string and drops the second.
constexpr nethelp::NetFlavour VEKO_NET = {
    .ps8DhcpTag = "veko",
    .s32Backlog = 64,
    .s32NetLogLevel = HWKIT_LOG_INFO,
    .u32MacDownWaitS = 0,
    .s32ServerReadTimeoutMs = -1,
    .connectEnter = debug("Enter tcp connect server function\n"),
    .connectServer = debug("Server: ipaddr1[0x%08x], port:[%d]\n"),
    .connectLeave = debug("Leave tcp connect server function\n"),
    .socketFail = error("%.0ssocket error, errno=%d\n"),
    .connectFail = error("%.0sconnect error, errno=%d\n"),
    .serverFail = error("%s %.0serrno=%d\n"),
    .serverReadFail = error("ERROR: veko_tcp_read() fd=%d, errno=%d\n"),
    .netmaskSet = info("set board netmask success\n"),
    .hostName = {},
    .resolved = debug("name: %s, ip:%s\n"),
    .dhcpKill = info("%s %s\n"),
    .broadcastSent = info("as8BoardMsg=%s, msgLen=%d, s32SendBytes=%d\n"),
    .macDown = info("#####################close network success!######################\n"),
    .macNew = info("#####################set mac is %s\n"),
    .macUp = info("#####################network up!######################\n"),
};
// The port and the period in seconds of veko_broadcast_test; the period becomes broadcast's wait
// after each send.
constexpr int TEST_PORT = 8001;
constexpr int TEST_PERIOD_S = 3;

// The board's settings as one compact JSON object; fields whose read fails keep the
// placeholder that tells the receiver so.
CJsonText board_message() {
    // Each getter writes only on success, so a failed read leaves this initial text in the message
    // instead of stopping it.
    std::array<char, nethelp::IP_LEN> ip{"192.168.888.888"};
    std::array<char, nethelp::MAC_LEN> mac{"FF:FF:45:29:23:FF"};
    std::array<char, nethelp::IP_LEN> netmask{"256.256.256.256"};
    std::array<char, nethelp::IP_LEN> gateway{"192.168.888.888"};
    std::array<char, nethelp::IP_LEN> dns1{"192.168.111.111"};
    std::array<char, nethelp::IP_LEN> dns2{"192.168.222.222"};
    // Only eth0 is read; dns2 is filled but never sent, as the member table below has no entry for
    // it.
    veko_tcp_get_ip("eth0", ip.data());
    veko_tcp_get_mac("eth0", mac.data());
    veko_tcp_get_dns(dns1.data(), dns2.data());
    veko_tcp_get_gateway("eth0", gateway.data());
    veko_tcp_get_netmask("eth0", netmask.data());
    // Any cJSON failure returns an empty CJsonText, which broadcast treats as nothing to send.
    CJsonPtr obj(cJSON_CreateObject());
    if (!obj) {
        return nullptr;
    }
    // Eight name and value pairs, added in this order, so the printed object lists its keys in
    // this order; "type", "dna" and "netmode" are fixed texts.
    const std::array<std::array<const char*, 2>, 8> members = {{{"ip", ip.data()},
                                                                {"mac", mac.data()},
                                                                {"type", "t52"},
                                                                {"dna", "5f3a9c0e71b24d86a0c9e2f1"},
                                                                {"netmask", netmask.data()},
                                                                {"gateway", gateway.data()},
                                                                {"dns1", dns1.data()},
                                                                {"netmode", "dhcp"}}};
    for (const auto& member : members) {
        if (cJSON_AddStringToObject(obj.get(), member[0], member[1]) == nullptr) {
            return nullptr;
        }
    }
    return CJsonText(cJSON_PrintUnformatted(obj.get()));
}

// Builds the message afresh on each call, so every broadcast carries the settings as they are at
// that moment. The result is -1 when the message cannot be built, otherwise the result of the
// shared send.
int broadcast(int port, int waitSeconds) {
    CJsonText text = board_message();
    if (!text) {
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "Broadcast msg: %s\n", text.get());
    int fd = -1;
    return nethelp::udp_broadcast_send(VEKO_NET, "eth0", text.get(), port, 1, waitSeconds, &fd);
}

}  // namespace

int veko_tcp_open(const char* ip, int port) { return nethelp::tcp_open(VEKO_NET, ip, port); }

int veko_tcp_close(int fd) { return nethelp::tcp_close(fd); }

int veko_tcp_write(int fd, const char* text, int len) { return nethelp::tcp_write("veko_tcp_write", fd, text, len); }

int veko_tcp_read(int fd, char* buf) { return nethelp::tcp_read("veko_tcp_read", fd, buf); }

int veko_tcp_server_open(const char* ip, int port) { return nethelp::tcp_server_open(VEKO_NET, ip, port); }

// ip and port are ignored: only the listening descriptor matters, and the helper keeps retrying
// until a client arrives.
int veko_tcp_server_accept(int fd, const char* ip, int port) {
    (void)ip;
    (void)port;
    return nethelp::tcp_server_accept_retry(fd);
}

int veko_tcp_server_read(int fd, char* buf) {
    return nethelp::tcp_server_read(VEKO_NET, fd, buf);
}

int veko_tcp_server_write(int fd, const char* text, int len) {
    return nethelp::tcp_write("veko_tcp_server_write", fd, text, len);
}

int veko_tcp_set_ip(const char* ifname, const char* ip) { return nethelp::set_ip(ifname, ip); }

int veko_tcp_get_ip(const char* ifname, char* ip) { return nethelp::get_ip(ifname, ip); }

int veko_tcp_set_gateway(const char* gateway) { return nethelp::set_gateway(gateway); }

int veko_tcp_get_gateway(const char* ifname, char* gateway) {
    return nethelp::get_gateway(ifname, gateway);
}

int veko_tcp_set_netmask(const char* ifname, const char* mask) {
    return nethelp::set_netmask(VEKO_NET, ifname, mask);
}

int veko_tcp_get_netmask(const char* ifname, char* mask) { return nethelp::get_netmask(ifname, mask); }

int veko_tcp_network_updown(const char* ifname, const char* updown) {
    return nethelp::network_updown(ifname, updown);
}

int veko_tcp_set_mac(const char* ifname, const char* mac) {
    if (ifname == nullptr || mac == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ERROR set mac: interface or mac is null\n");
        return -1;
    }
    std::array<unsigned, 6> v{};
    char tail = 0;
    // Only six two-digit hex groups with nothing after them pass. A trailing character fills tail
    // and makes the count seven, and a short text gives fewer: "01:23:45:67:89:ab" passes, while
    // "01:23:45:67:89:ab0" does not.
    if (std::sscanf(mac, "%02x:%02x:%02x:%02x:%02x:%02x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ERROR set mac: \"%.17s\" is no mac address\n", mac);
        return -1;
    }
    // Each group has at most two hex digits, so it is at most 0xff and narrowing it to a byte
    // loses nothing.
    unsigned char octets[6] = {};
    for (size_t i = 0; i < v.size(); ++i) {
        octets[i] = static_cast<unsigned char>(v[i]);
    }
    return nethelp::set_mac(VEKO_NET, ifname, octets);
}

int veko_tcp_get_mac(const char* ifname, char* mac) { return nethelp::get_mac(ifname, mac); }

// A negative count from the helper is reported as zero servers.
int veko_tcp_get_dns(char* dns1, char* dns2) {
    const int count = nethelp::get_dns(dns1, dns2, true);
    return count < 0 ? 0 : count;
}

int veko_tcp_domain_parse(const char* host, char* ip) { return nethelp::domain_parse(VEKO_NET, host, ip); }

int veko_tcp_get_net(const char* ifname) { return nethelp::get_net(VEKO_NET, ifname); }

int veko_tcp_open_dhcp() { return nethelp::open_dhcp(VEKO_NET); }

int veko_tcp_close_dhcp() { return nethelp::close_dhcp(VEKO_NET); }

int veko_udp_broadcast(int port) { return broadcast(port, 1); }

// Loops while broadcast returns 0, so it returns only after a failed build or send, and always
// with -1.
int veko_broadcast_test() {
    while (broadcast(TEST_PORT, TEST_PERIOD_S) == 0) {
    }
    return -1;
}
