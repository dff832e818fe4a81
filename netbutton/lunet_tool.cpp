// Board side of the set-IP exchange. Both tool sockets are closed at the end of every
// exchange so that the next one can listen on the tool port again.
#include "lunet_tool.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "hwkit.h"
#include "lunet_cfg.h"
#include "lunet_event.h"
#include "lunet_tcp.h"
#include "nethelp.h"
#include "owners.h"

// Runs one set-IP exchange on the board. lunet_tool_init opens the listener on the record's
// address and tool port, broadcasts the record once with setip "yes", and accepts one connection
// within a second. lunet_tool_recv_handler then reads one message, and lunet_tool_dispatch_msg
// routes it to the settings path, the only-broadcast path or the unknown path. Each of these ends
// through end_exchange, which answers the tool and closes both tool sockets. g_s32ToolFd and
// g_s32ToolAcceptFd are -1 while closed.
int g_s32BroadFd = 0;
int g_s32ToolFd = -1;
int g_s32ToolAcceptFd = -1;

namespace {

constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
constexpr const char* IF_NAME = "eth0";
constexpr const char* ANSWER_OK = "success";
constexpr const char* ANSWER_FAILED = "failed";

using Quad = std::array<char, nethelp::IP_LEN>;

// Descriptors 0 and below count as none and are never closed; fd ends as -1 in every case, so a
// second call does nothing.
void close_fd(int& fd) {
    if (fd > 0) {
        lunet_tcp_close(fd);
    }
    fd = -1;
}

// The accepted connection is closed first, then the listener.
void close_tool_sockets() {
    close_fd(g_s32ToolAcceptFd);
    close_fd(g_s32ToolFd);
}

// Answers a connected tool and closes both tool sockets.
void end_exchange(bool ok) {
    // No answer is sent without an accepted connection, for example after the accept timed out.
    if (g_s32ToolAcceptFd > 0) {
        lunet_tool_send_responce(ok);
    }
    close_tool_sockets();
}

// Null when the member is missing, is not a string, or has no text.
const char* member_text(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// A member's text; a missing one is logged.
const char* field(const cJSON* data, const char* name, const char* missingMsg) {
    const char* text = member_text(data, name);
    if (text == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s\n", missingMsg);
    }
    return text;
}

// Keeps text in dst when it is a dotted quad that means what the field needs (meaningful);
// otherwise logs badMsg, and why when only the meaning is wrong.
bool keep(Quad& dst, const char* text, bool meaningful, const char* badMsg, const char* why) {
    // dst is cleared first, so a refused value leaves the field empty and any() does not count it.
    dst.fill('\0');
    if (!nethelp::is_dotted_quad(text)) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s\n", badMsg);
        return false;
    }
    if (!meaningful) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s\n", badMsg);
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: setIp %s refused: %s\n", text, why);
        return false;
    }
    // is_dotted_quad has limited text to fewer than IP_LEN bytes, so the copy and its terminator
    // fit in dst.
    std::memcpy(dst.data(), text, std::strlen(text) + 1);
    return true;
}

// The tool's settings that passed the checks; a refused or missing one stays empty. The
// board's present address and netmask fill in for refused ones when the gateway is checked.
struct ToolSettings {
    Quad ip{};
    Quad netmask{};
    Quad gateway{};
    Quad dns1{};
    Quad dns2{};
    // The board's netmask as read during the checks; apply_settings puts it back when only the
    // address changes.
    Quad presentNetmask{};

    // dns2 is left out because it is only ever kept together with dns1.
    bool any() const { return ip[0] != '\0' || netmask[0] != '\0' || gateway[0] != '\0' || dns1[0] != '\0'; }
};

// Each field is first checked on its own. The address and gateway are then checked against the
// subnet the board will be in, which needs the netmask decided first.
ToolSettings check_settings(const cJSON* data) {
    ToolSettings t;
    if (const char* ip = field(data, "ip", "keypad: set board network cjs_IP is null")) {
        keep(t.ip, ip, nethelp::is_host_address(ip), "keypad: cjs_IP context is null", "no host address");
    }
    if (const char* mask = field(data, "netmask", "keypad: set board network cjs_netmask is null")) {
        keep(t.netmask, mask, nethelp::is_netmask(mask), "keypad: cjs_netmask context is null",
             "no netmask of 1 to 30 contiguous bits");
    }
    // The subnet the board will be in: the new values where they passed, else the present ones.
    Quad presentIp{};
    // The read results are not checked. A failed read leaves the field empty: an empty netmask
    // fails is_netmask, so the subnet check is skipped, and a gateway checked against an empty
    // address is refused.
    lunet_tcp_get_ip(IF_NAME, presentIp.data());
    lunet_tcp_get_netmask(IF_NAME, t.presentNetmask.data());
    const Quad& mask = t.netmask[0] != '\0' ? t.netmask : t.presentNetmask;
    if (t.ip[0] != '\0' && nethelp::is_netmask(mask.data())) {
        keep(t.ip, Quad(t.ip).data(), nethelp::is_subnet_host(t.ip.data(), t.ip.data(), mask.data()),
             "keypad: cjs_IP context is null", "the subnet's own or broadcast address");
    }
    const Quad& ip = t.ip[0] != '\0' ? t.ip : presentIp;
    if (const char* gw = field(data, "gateway", "keypad: set board network cjs_gw is null")) {
        keep(t.gateway, gw, nethelp::is_subnet_host(gw, ip.data(), mask.data()) && std::strcmp(gw, ip.data()) != 0,
             "keypad: cjs_gateway context is null", "no other host of the board's subnet");
    }
    const char* dns1 = field(data, "dns1", "keypad: set board network cjs_dns1 is null");
    if (dns1 != nullptr && keep(t.dns1, dns1, nethelp::is_host_address(dns1), "keypad: setIP dns1 can not be null or 127",
                                "no host address")) {
        // dns2 is looked at only when dns1 was kept; an empty dns2 is skipped without a log and
        // stays empty.
        const char* dns2 = field(data, "dns2", "keypad: set board network cjs_dns2 is null");
        if (dns2 != nullptr && dns2[0] != '\0') {
            keep(t.dns2, dns2, nethelp::is_host_address(dns2), "keypad: set board network cjs_dns2 is null",
                 "no host address");
        }
    }
    return t;
}

// Applies the address, netmask, gateway and name servers in that order, the order in which they
// were checked. The setters' results are not looked at.
void apply_settings(const ToolSettings& t) {
    if (t.ip[0] != '\0') {
        lunet_tcp_set_ip(IF_NAME, t.ip.data());
    }
    // A new address alone gets the netmask of its class: the present one is put back, as
    // the gateway was checked against it.
    if (t.netmask[0] != '\0') {
        lunet_tcp_set_netmask(IF_NAME, t.netmask.data());
    } else if (t.ip[0] != '\0' && nethelp::is_netmask(t.presentNetmask.data())) {
        lunet_tcp_set_netmask(IF_NAME, t.presentNetmask.data());
    }
    if (t.gateway[0] != '\0') {
        lunet_tcp_set_gateway(t.gateway.data());
    }
    if (t.dns1[0] != '\0') {
        // dns2.data() is an empty string when dns2 was not kept.
        lunet_tcp_set_dns(t.dns1.data(), t.dns2.data());
    }
}

}  // namespace

int lunet_tool_send_responce(bool bSuccess) {
    // Descriptor 0 counts as no connection, as in close_fd.
    if (g_s32ToolAcceptFd < 1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: g_s32ToolAcceptFd < 0\n");
        return -1;
    }
    const char* answer = bSuccess ? ANSWER_OK : ANSWER_FAILED;
    // A non-zero length means lunet_tcp_write sends no trailing newline. Its result is not
    // checked, so 0 is returned even when the write failed.
    lunet_tcp_write(g_s32ToolAcceptFd, answer, static_cast<int>(std::strlen(answer)));
    return 0;
}

int lunet_tool_only_recv() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: setIp recv broadcast only\n");
    end_exchange(true);
    return 0;
}

int lunet_tool_print_unknown(const char* ps8Msg, int s32Len) {
    // The tool is told "failed" and disconnected before the message is logged.
    end_exchange(false);
    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad unkown msg len: %d\n", s32Len);
    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad unkown msg: %s\n", ps8Msg);
    return -1;
}

int lunet_tool_set_board_network(const char* ps8Msg) {
    if (ps8Msg == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "null ptr: set board network\n");
        return -1;
    }
    // Parsing stops at LUNET_TOOL_MSG_MAX bytes even when no terminator comes first.
    CJsonPtr root(cJSON_ParseWithLength(ps8Msg, strnlen(ps8Msg, LUNET_TOOL_MSG_MAX)));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set board network parse pu8BufData null\n");
        end_exchange(false);
        return -1;
    }
    CJsonText tree(cJSON_Print(root.get()));
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keyapd recv parse js:\n%s\n", tree ? tree.get() : "");
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsObject(data)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set board network parse cjs_network null\n");
        end_exchange(false);
        return -1;
    }
    const ToolSettings settings = check_settings(data);
    if (!settings.any()) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: setIp no usable setting, nothing changed\n");
        end_exchange(false);
        return -1;
    }
    // The answer goes out, and both sockets close, before any setting changes, while the
    // connection still runs over the board's present address.
    end_exchange(true);
    // The DHCP client is killed before the static settings are applied.
    lunet_tcp_close_dhcp();
    apply_settings(settings);
    lunet_cfg_get_net();
    // sizeof("static") is 7, so the terminator is copied too.
    std::memcpy(g_stKeypadCfgParam.as8Netmode, "static", sizeof("static"));
    lunet_cfg_log_record("keypad: setIp tool");
    lunet_cfg_network_update(LUNET_NETWORK_FILE);
    // The whole record is copied after the network file is updated.
    g_stKeypadCfgStatic = g_stKeypadCfgParam;
    root.reset();
    lunet_restart_veko();
    return 0;
}

// Substring tests, checked in this order: a message containing "data" anywhere takes the settings
// path even if it also contains "not configure ip".
int lunet_tool_dispatch_msg(const char* ps8Msg, int s32Len) {
    if (ps8Msg == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad null invalid data\n");
        // No answer is sent; both sockets are closed.
        close_tool_sockets();
        return -1;
    }
    if (std::strstr(ps8Msg, "data") != nullptr) {
        return lunet_tool_set_board_network(ps8Msg);
    }
    if (std::strstr(ps8Msg, "not configure ip") != nullptr) {
        return lunet_tool_only_recv();
    }
    return lunet_tool_print_unknown(ps8Msg, s32Len);
}

int lunet_tool_wait_reconnect() {
    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "\n########## Wait Tool Reconnect, tcp read / socket error ##########\n");
    close_fd(g_s32ToolAcceptFd);
    const LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    // Waits one second on the same listener; the ip and port arguments go unused.
    g_s32ToolAcceptFd = lunet_tcp_server_accept(g_s32ToolFd, r.as8Ip, r.s32ToolPort);
    if (g_s32ToolAcceptFd < 0) {
        g_s32ToolFd = -1;  // closed by the accept on its time-out
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "########## Manage client Reconnect Fail\n\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "########## Manage Tool Reconnect Success g_s32ToolAcceptFd=%d\n\n",
                    g_s32ToolAcceptFd);
    return 0;
}

int lunet_tool_recv_handler() {
    std::array<char, LUNET_TOOL_MSG_MAX + 1> buf{};
    // The buffer's extra byte holds the terminator that tcp_server_read writes after the bytes
    // read.
    int len = lunet_tcp_server_read(g_s32ToolAcceptFd, buf.data());
    if (len == -2) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: setIp tool sent nothing, connection dropped\n");
        end_exchange(false);
        return -1;
    }
    if (len < 0) {
        // A new connection is accepted, but nothing is read from it. len 0 and the empty buffer go
        // to dispatch, which finds neither keyword and answers "failed" (when a tool reconnected),
        // then closes both sockets.
        lunet_tool_wait_reconnect();
        len = 0;
    }
    return lunet_tool_dispatch_msg(buf.data(), len);
}

int lunet_tool_init() {
    const LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    // The listener is opened before the broadcast, so a tool that answers at once waits in its
    // backlog.
    g_s32ToolFd = lunet_tcp_server_open(r.as8Ip, r.s32ToolPort);
    if (g_s32ToolFd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: board server socket creat failed\n");
        return -1;
    }
    // One send followed by a one-second pause inside the broadcast, then the accept's own
    // one-second wait.
    lunet_udp_broadcast(r.s32BroadPort, 1, 1);
    g_s32ToolAcceptFd = lunet_tcp_server_accept(g_s32ToolFd, r.as8Ip, r.s32ToolPort);
    if (g_s32ToolAcceptFd < 0) {
        g_s32ToolFd = -1;  // the accept closed it
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: server accept client failed\n");
        return -1;
    }
    // Its result is not passed on: 0 here means a tool connected, not that its settings were
    // taken.
    lunet_tool_recv_handler();
    return 0;
}

int lunet_set_ip_process() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: broadcast ip and recv config\n");
    if (lunet_tool_init() != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: setIP process socket not accept\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: setIp exit finally\n");
    return 0;
}
