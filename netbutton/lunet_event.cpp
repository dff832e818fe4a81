// Button state machine and actions. Everything runs on the receive loop's thread.
#include "lunet_event.h"

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "hwkit.h"
#include "lunet_cfg.h"
#include "lunet_netlink.h"
#include "lunet_tcp.h"
#include "lunet_tool.h"
#include "nethelp.h"

// The button state machine: IDLE waits for a falling edge, and PRESSED waits for the rising edge
// that ends the press.
int32_t g_stKeyState = LUNET_KEY_IDLE;
timeval g_stBeginIp = {};
timeval g_stEndIp = {};
int64_t g_s64BeginIpMs = 0;
int64_t g_s64EndIpMs = 0;
timespec g_stBeginMono = {};
timespec g_stEndMono = {};
int32_t g_s32KeyIpMs = 0;

namespace {

constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
constexpr const char* FALL_EDGE = "setip falling edge";
constexpr const char* RISE_EDGE = "setip rising edge";
// Press lengths in ms that pick the action. Up to 10 is bounce, under 4000 is the set-IP exchange,
// under 15000 is DHCP, under 30000 is the DHCP/static toggle, and 30000 or more is a factory
// reset.
constexpr int32_t BOUNCE_MS = 10;
constexpr int32_t DHCP_MS = 4000;
constexpr int32_t TOGGLE_MS = 15000;
constexpr int32_t RESET_MS = 30000;
// The files deleted by a factory reset, which include the network file.
constexpr std::array<const char*, 7> FACTORY_FILES = {
    "/mnt/pll.txt",
    "/mnt/etc/cfg_sys.txt",
    "/mnt/etc/cfg_log.txt",
    "/mnt/etc/userName_password.txt",
    "/mnt/etc/page_pools_params.json",
    "/mnt/etc/page_network_params.json",
    "/mnt/etc/page_performance_params.json",
};

// The edge's times: when its message was received.
int64_t edge_ms(timeval& tv, timespec& mono) {
    // The edge is timed from when its netlink message arrived, not from when it is handled.
    tv = g_stNetlinkRecvTime;
    mono = g_stNetlinkRecvMono;
    // Wall-clock milliseconds, used for the log only. For example, 12 s and 345678 µs give 12345
    // ms.
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Milliseconds from begin to end, to the nearest one.
int32_t press_ms(const timespec& begin, const timespec& end) {
    constexpr int64_t NS_PER_MS = 1000000;
    const int64_t ns = (static_cast<int64_t>(end.tv_sec) - begin.tv_sec) * 1000 * NS_PER_MS + (end.tv_nsec - begin.tv_nsec);
    // Rounds half away from zero. For example, 1.5 ms (1500000 ns) becomes (1500000 + 500000) /
    // 1000000 = 2, and -1.5 ms becomes -2.
    return static_cast<int32_t>((ns >= 0 ? ns + NS_PER_MS / 2 : ns - NS_PER_MS / 2) / NS_PER_MS);
}

// Broadcasts the new settings once and stops veko so that it comes up on them.
void announce_change() {
    lunet_udp_broadcast(g_stKeypadCfgParam.s32BroadPort, 1, 0);
    lunet_restart_veko();
}

}  // namespace

void lunet_event_val_init() {
    g_stBeginIp = {};
    g_stEndIp = {};
    g_s64BeginIpMs = 0;
    g_s64EndIpMs = 0;
    g_stBeginMono = {};
    g_stEndMono = {};
    g_s32KeyIpMs = 0;
    g_stKeyState = LUNET_KEY_IDLE;
}

void lunet_parse_fall_edge() {
    g_s64BeginIpMs = edge_ms(g_stBeginIp, g_stBeginMono);
    // Further falling edges are ignored until a rising edge is accepted.
    g_stKeyState = LUNET_KEY_PRESSED;
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: keypad set ip begin time: %llu\n",
                    static_cast<unsigned long long>(g_s64BeginIpMs));
}

void lunet_parse_rise_edge() {
    g_s64EndIpMs = edge_ms(g_stEndIp, g_stEndMono);
    g_s32KeyIpMs = press_ms(g_stBeginMono, g_stEndMono);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: start_ms: %llu, end_ms: %llu\n",
                    static_cast<unsigned long long>(g_s64BeginIpMs), static_cast<unsigned long long>(g_s64EndIpMs));
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: key_ip s: %f\n", g_s32KeyIpMs / 1000.0);
    // State and start time stay as they are, so the next rising edge is measured from the same
    // falling edge.
    if (g_s32KeyIpMs <= BOUNCE_MS) {
        // Contact bounce: the press goes on from the same start.
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: keypad time < 10ms\n");
        return;
    }
    if (g_s32KeyIpMs < DHCP_MS) {
        lunet_set_ip_process();
    } else if (g_s32KeyIpMs < TOGGLE_MS) {
        lunet_switch_default_dhcp();
    } else if (g_s32KeyIpMs < RESET_MS) {
        lunet_netmode_exchange();
    } else {
        lunet_reset_miner_config();
    }
    // The machine returns to IDLE after every action, including failed ones.
    lunet_event_val_init();
}

void lunet_dispatch_netlink_msg(const char* ps8Msg) {
    if (ps8Msg == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: dispatch netlink msg ps8Msg is null\n");
        return;
    }
    // Matching is by substring, and each edge type is taken only in its state. A rising edge while
    // IDLE, or a second falling edge while PRESSED, is ignored.
    if (std::strstr(ps8Msg, FALL_EDGE) != nullptr && g_stKeyState == LUNET_KEY_IDLE) {
        lunet_parse_fall_edge();
    } else if (std::strstr(ps8Msg, RISE_EDGE) != nullptr && g_stKeyState == LUNET_KEY_PRESSED) {
        lunet_parse_rise_edge();
    }
}

int lunet_switch_default_dhcp() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: switch to dhcp and default pool setting\n");
    if (lunet_cfg_set_default_dhcp(LUNET_NETWORK_FILE) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: switch default dhcp failed\n");
        lunet_set_default_ip();
        return -1;
    }
    announce_change();
    return 0;
}

int lunet_netmode_exchange() {
    // Any netmode other than "dhcp" (static, default or empty) switches to DHCP.
    if (std::strcmp(g_stKeypadCfgParam.as8Netmode, "dhcp") != 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: switch to dhcp ip\n");
        if (lunet_cfg_set_default_dhcp(LUNET_NETWORK_FILE) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set default dhcp failed\n");
            lunet_set_default_ip();
            return -1;
        }
    } else {
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: switch to static ip\n");
        if (lunet_cfg_switch_static(LUNET_NETWORK_FILE) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: switch static ip failed\n");
            return -1;
        }
    }
    // Runs only when the switch succeeded. A failed switch neither broadcasts nor stops veko.
    announce_change();
    return 0;
}

int lunet_reset_miner_config() {
    for (const char* path : FACTORY_FILES) {
        // Failures are ignored, so a file that is already missing does not stop the reset.
        unlink(path);
    }
    // Pauses one second before the board reboots.
    sleep(1);
    hwkit_board_reboot();
    return 0;
}

void lunet_restart_veko() {
    // The command's result is ignored, so the log line below is written even when no veko process
    // existed.
    const int rc = std::system("killall veko");
    (void)rc;
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: kill veko by lunet\n");
}

void lunet_set_default_ip() {
    LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: start set default static ip\n");
    lunet_tcp_close_dhcp();
    lunet_tcp_set_ip("eth0", LUNET_DEFAULT_IP);
    // A gateway read from a board without a default route is the interface name.
    if (nethelp::is_dotted_quad(r.as8Gateway)) {
        lunet_tcp_set_gateway(r.as8Gateway);
    } else {
        lunet_tcp_set_gateway(LUNET_DEFAULT_IP);
        // The record keeps the gateway actually applied, so the file written below holds an
        // address.
        std::memcpy(r.as8Gateway, LUNET_DEFAULT_IP, std::strlen(LUNET_DEFAULT_IP) + 1);
    }
    std::memcpy(r.as8Ip, LUNET_DEFAULT_IP, std::strlen(LUNET_DEFAULT_IP) + 1);
    // sizeof("default") includes the terminator.
    std::memcpy(r.as8Netmode, "default", sizeof("default"));
    if (lunet_cfg_network_update(LUNET_NETWORK_FILE) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set default ip update cfg_network file failed\n");
    }
}
