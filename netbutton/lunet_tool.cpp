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
#include "owners.h"

int g_s32BroadFd = 0;
int g_s32ToolFd = -1;
int g_s32ToolAcceptFd = -1;

namespace {

constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
constexpr const char* IF_NAME = "eth0";
constexpr const char* ANSWER = "success";

void close_fd(int& fd) {
    if (fd > 0) {
        lunet_tcp_close(fd);
    }
    fd = -1;
}

void close_tool_sockets() {
    close_fd(g_s32ToolAcceptFd);
    close_fd(g_s32ToolFd);
}

const char* member_text(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// One address of the tool's settings into dst; a bad one is logged and skipped.
bool take(const cJSON* data, const char* name, char* dst, const char* missingMsg, const char* badMsg,
          const char* alsoRefused = nullptr) {
    const char* text = member_text(data, name);
    if (text == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s\n", missingMsg);
        return false;
    }
    if ((alsoRefused != nullptr && std::strcmp(text, alsoRefused) == 0) || !lunet_cfg_take_quad(dst, text)) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s\n", badMsg);
        return false;
    }
    return true;
}

void apply_settings(const cJSON* data) {
    LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    if (take(data, "ip", r.as8Ip, "keypad: set board network cjs_IP is null", "keypad: cjs_IP context is null")) {
        lunet_tcp_set_ip(IF_NAME, r.as8Ip);
    }
    if (take(data, "netmask", r.as8Netmask, "keypad: set board network cjs_netmask is null",
             "keypad: cjs_netmask context is null")) {
        lunet_tcp_set_netmask(IF_NAME, r.as8Netmask);
    }
    if (take(data, "gateway", r.as8Gateway, "keypad: set board network cjs_gw is null",
             "keypad: cjs_gateway context is null", "eth0")) {
        lunet_tcp_set_gateway(r.as8Gateway);
    }
    if (take(data, "dns1", r.as8Dns1, "keypad: set board network cjs_dns1 is null",
             "keypad: setIP dns1 can not be null or 127", "127.0.0.1")) {
        const char* dns2 = member_text(data, "dns2");
        if (dns2 == nullptr || (dns2[0] != '\0' && !lunet_cfg_take_quad(r.as8Dns2, dns2))) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set board network cjs_dns2 is null\n");
        }
        lunet_tcp_set_dns(r.as8Dns1, r.as8Dns2);
    }
}

}  // namespace

int lunet_tool_send_responce() {
    if (g_s32ToolAcceptFd < 1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: g_s32ToolAcceptFd < 0\n");
        return -1;
    }
    lunet_tcp_write(g_s32ToolAcceptFd, ANSWER, static_cast<int>(std::strlen(ANSWER)));
    return 0;
}

int lunet_tool_only_recv() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: setIp recv broadcast only\n");
    lunet_tool_send_responce();
    close_tool_sockets();
    return 0;
}

int lunet_tool_print_unknown(const char* ps8Msg, int s32Len) {
    close_tool_sockets();
    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad unkown msg len: %d\n", s32Len);
    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad unkown msg: %s\n", ps8Msg);
    return -1;
}

int lunet_tool_set_board_network(const char* ps8Msg) {
    if (ps8Msg == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "null ptr: set board network\n");
        return -1;
    }
    lunet_tool_send_responce();
    CJsonPtr root(cJSON_ParseWithLength(ps8Msg, strnlen(ps8Msg, LUNET_TOOL_MSG_MAX)));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set board network parse pu8BufData null\n");
        close_tool_sockets();
        return -1;
    }
    CJsonText tree(cJSON_Print(root.get()));
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keyapd recv parse js:\n%s\n", tree ? tree.get() : "");
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsObject(data)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set board network parse cjs_network null\n");
        close_tool_sockets();
        return -1;
    }
    close_tool_sockets();
    lunet_tcp_close_dhcp();
    lunet_cfg_memset_st(&g_stKeypadCfgParam);
    apply_settings(data);
    lunet_cfg_get_net();
    std::memcpy(g_stKeypadCfgParam.as8Netmode, "static", sizeof("static"));
    lunet_cfg_log_record("keypad: setIp tool");
    lunet_cfg_network_update(LUNET_NETWORK_FILE);
    g_stKeypadCfgStatic = g_stKeypadCfgParam;
    root.reset();
    lunet_restart_veko();
    return 0;
}

int lunet_tool_dispatch_msg(const char* ps8Msg, int s32Len) {
    if (ps8Msg == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad null invalid data\n");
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
    int len = lunet_tcp_server_read(g_s32ToolAcceptFd, buf.data());
    if (len < 0) {
        lunet_tool_wait_reconnect();
        len = 0;
    }
    return lunet_tool_dispatch_msg(buf.data(), len);
}

int lunet_tool_init() {
    const LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    g_s32ToolFd = lunet_tcp_server_open(r.as8Ip, r.s32ToolPort);
    if (g_s32ToolFd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: board server socket creat failed\n");
        return -1;
    }
    lunet_udp_broadcast(r.s32BroadPort, 1, 1);
    g_s32ToolAcceptFd = lunet_tcp_server_accept(g_s32ToolFd, r.as8Ip, r.s32ToolPort);
    if (g_s32ToolAcceptFd < 0) {
        g_s32ToolFd = -1;  // the accept closed it
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: server accept client failed\n");
        return -1;
    }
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
