// lunet's entry points into the shared network helpers, and the board broadcast.
#include "lunet_tcp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hwkit.h"
#include "lunet_cfg.h"
#include "lunet_tool.h"
#include "nethelp.h"
#include "owners.h"

namespace {

using nethelp::NetMsg;
using nethelp::Sink;

// Connects lunet's names to the shared nethelp helpers and adds a few argument checks of its own.
// Where a helper takes a flavour, LUNET_NET is passed, so that helper's messages, log sinks,
// backlog, DHCP tag and waits are lunet's. The four makers here build those flavour messages:
// info, debug and error log at their level, and to writes straight to a sink with level 0.
// lunet_udp_broadcast refreshes g_stKeypadCfgParam from eth0 and turns it into JSON text through
// board_message. It then broadcasts that text, and g_s32BroadFd holds the socket while it sends.
constexpr NetMsg info(const char* fmt) { return {Sink::Log, HWKIT_LOG_INFO, fmt}; }
constexpr NetMsg debug(const char* fmt) { return {Sink::Log, HWKIT_LOG_DEBUG, fmt}; }
constexpr NetMsg error(const char* fmt) { return {Sink::Log, HWKIT_LOG_ERROR, fmt}; }
constexpr NetMsg to(Sink sink, const char* fmt) { return {sink, 0, fmt}; }

// A tool that connects and then says nothing is dropped after this long.
constexpr int TOOL_READ_MS = 10000;

constexpr nethelp::NetFlavour LUNET_NET = {
    .ps8DhcpTag = "keypad",
    .s32Backlog = 10,
    .s32NetLogLevel = HWKIT_LOG_DEBUG,
    .u32MacDownWaitS = 3,
    .s32ServerReadTimeoutMs = TOOL_READ_MS,
    .connectEnter = {},
    .connectServer = debug("Server: ipaddr[0x%08x], port:[%d]\n"),
    .connectLeave = {},
    .socketFail = to(Sink::Stderr, "socket: %s\n"),
    .connectFail = error("connect error!\n"),
    .serverFail = to(Sink::Stderr, "%s: %s\n"),
    .serverReadFail = info("ERROR: lunet_tcp_server_read() fd=%d\n"),
    .netmaskSet = info("set board netmask success:%s\n"),
    .hostName = debug("hostname:%s\n"),
    .resolved = debug("name: %s\nip:%s\n"),
    .dhcpKill = info("%.0s%.0s%s\n"),
    .broadcastSent = debug("BoardMsg=%s\nmsgLen=%d, s32SendBytes=%d\n\n"),
    .macDown = to(Sink::Stdout, "ifconfig  %s  down \n"),
    .macNew = {},
    .macUp = to(Sink::Stdout, "ifconfig  %s  up \n"),
};
// The address lunet_tcp_set_mac sets, whatever mac its caller passes.
constexpr unsigned char TEST_MAC[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x53};

// The broadcast object: "setip", then "data" with the record's settings.
CJsonText board_message(int setip) {
    // The shared record is read as it is at the call, which is why lunet_udp_broadcast refreshes
    // it first.
    const LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    CJsonPtr obj(cJSON_CreateObject());
    cJSON* data = cJSON_CreateObject();
    // Until data is added to obj nothing owns it, so it is deleted here by hand; cJSON_Delete does
    // nothing with a null item.
    if (!obj || data == nullptr) {
        cJSON_Delete(data);
        return nullptr;
    }
    // Only 1 gives "yes"; 0, 2 or -1 give "no".
    cJSON_AddStringToObject(obj.get(), "setip", setip == 1 ? "yes" : "no");
    // From here data belongs to obj's tree and is not deleted separately.
    cJSON_AddItemToObject(obj.get(), "data", data);
    const char* const members[][2] = {{"ip", r.as8Ip},         {"mac", r.as8Mac},   {"netmask", r.as8Netmask},
                                      {"gateway", r.as8Gateway}, {"dns1", r.as8Dns1}, {"dns2", r.as8Dns2},
                                      {"netmode", r.as8Netmode}};
    // Seven members, key then the record's text, in this order inside data; one failed add makes
    // the whole message null rather than one with members missing.
    for (const auto& member : members) {
        if (cJSON_AddStringToObject(data, member[0], member[1]) == nullptr) {
            return nullptr;
        }
    }
    return CJsonText(cJSON_Print(obj.get()));
}

}  // namespace

int lunet_tcp_open(const char* ip, int port) { return nethelp::tcp_open(LUNET_NET, ip, port); }

int lunet_tcp_close(int fd) { return nethelp::tcp_close(fd); }

int lunet_tcp_write(int fd, const char* text, int len) { return nethelp::tcp_write("lunet_tcp_write", fd, text, len); }

int lunet_tcp_read(int fd, char* buf) { return nethelp::tcp_read("lunet_tcp_read", fd, buf); }

int lunet_tcp_server_open(const char* ip, int port) { return nethelp::tcp_server_open(LUNET_NET, ip, port); }

// ip and port are not used, as the listener fd already carries them. The wait is one second, and
// on a time-out or poll error tcp_server_accept_wait has closed fd, so the caller must drop it.
int lunet_tcp_server_accept(int fd, const char* ip, int port) {
    (void)ip;
    (void)port;
    return nethelp::tcp_server_accept_wait(fd);
}

int lunet_tcp_server_read(int fd, char* buf) {
    return nethelp::tcp_server_read(LUNET_NET, fd, buf);
}

int lunet_tcp_set_ip(const char* ifname, const char* ip) { return nethelp::set_ip(ifname, ip); }

int lunet_tcp_get_ip(const char* ifname, char* ip) { return nethelp::get_ip(ifname, ip); }

int lunet_tcp_set_gateway(const char* gateway) { return nethelp::set_gateway(gateway); }

int lunet_tcp_get_gateway(const char* ifname, char* gateway) {
    return nethelp::get_gateway(ifname, gateway);
}

int lunet_tcp_set_netmask(const char* ifname, const char* mask) {
    return nethelp::set_netmask(LUNET_NET, ifname, mask);
}

int lunet_tcp_get_netmask(const char* ifname, char* mask) { return nethelp::get_netmask(ifname, mask); }

// mac is only checked for null; nethelp::set_mac takes the interface down, waits LUNET_NET's 3 s
// and sets TEST_MAC.
int lunet_tcp_set_mac(const char* ifname, const char* mac) {
    if (ifname == nullptr || mac == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ps8EthInf or ps8Mac is null\n");
        return -1;
    }
    return nethelp::set_mac(LUNET_NET, ifname, TEST_MAC);
}

int lunet_tcp_get_mac(const char* ifname, char* mac) { return nethelp::get_mac(ifname, mac); }

int lunet_tcp_get_dns(char* dns1, char* dns2) {
    if (dns1 == nullptr || dns2 == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ps8Dns1 is null\n");
        return -1;
    }
    // get_dns returns how many servers it copied and is negative only when the resolver cannot be
    // read again. With none listed, both buffers keep what they held; with one, only dns1 changes.
    if (nethelp::get_dns(dns1, dns2, false) < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "dns res_init() failed\n");
        return -1;
    }
    return 0;
}

int lunet_tcp_set_dns(const char* dns1, const char* dns2) {
    if (dns1 == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ps8Dns1 is null\n");
        return -1;
    }
    return nethelp::set_dns(dns1, dns2);
}

int lunet_tcp_open_dhcp() { return nethelp::open_dhcp(LUNET_NET); }

int lunet_tcp_close_dhcp() { return nethelp::close_dhcp(LUNET_NET); }

int lunet_tcp_domain_parse(const char* host, char* ip) { return nethelp::domain_parse(LUNET_NET, host, ip); }

// Takes the first IPv4 address of host straight from getaddrinfo, without the hostname and
// canonical-name messages of lunet_tcp_domain_parse.
int lunet_tcp_domain_parse_test(const char* host, char* ip) {
    if (host == nullptr || ip == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "ps8Domain or ps8IpAddr is null\n");
        return -1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &list) != 0 || list == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "inet_ntop error.\n");
        return -1;
    }
    sockaddr_in sin{};
    // The address is copied out before freeaddrinfo releases the list that holds it.
    std::memcpy(&sin, list->ai_addr, sizeof(sin));
    freeaddrinfo(list);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text)) == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "inet_ntop error.\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "in_addr ip:%s\n", text);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "inet_ntoa:%s\n", text);
    // ip must hold nethelp::IP_LEN bytes; longer text is cut to fit.
    std::snprintf(ip, nethelp::IP_LEN, "%s", text);
    return 0;
}

int lunet_tcp_get_net(const char* ifname) { return nethelp::get_net(LUNET_NET, ifname); }

// The five reads below overwrite the record's fields from eth0. Their results are not checked, so
// a failed read leaves that field as it was, and netmode is sent as the record already holds it.
int lunet_udp_broadcast(int port, int count, int setip) {
    LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    lunet_tcp_get_ip("eth0", r.as8Ip);
    lunet_tcp_get_mac("eth0", r.as8Mac);
    lunet_tcp_get_dns(r.as8Dns1, r.as8Dns2);
    lunet_tcp_get_gateway("eth0", r.as8Gateway);
    lunet_tcp_get_netmask("eth0", r.as8Netmask);
    CJsonText text = board_message(setip);
    if (!text) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "lunet: create cjs obj failed\n");
        return -1;
    }
    // The one-second pause follows each send, the last one too, so count 3 takes about three
    // seconds. g_s32BroadFd holds the socket only during this call.
    return nethelp::udp_broadcast_send(LUNET_NET, "eth0", text.get(), port, count, 1, &g_s32BroadFd);
}
