// The network button: press timing from the driver's edge messages and the four actions
// (set-IP exchange, DHCP, DHCP/static toggle, factory reset), and the default address.
#pragma once

#include <sys/time.h>

#include <ctime>

#include <cstdint>

constexpr int32_t LUNET_KEY_IDLE = 1;
constexpr int32_t LUNET_KEY_PRESSED = 2;

extern int32_t g_stKeyState;
// The edges' wall-clock times, in the log only.
extern timeval g_stBeginIp;
extern timeval g_stEndIp;
extern int64_t g_s64BeginIpMs;
extern int64_t g_s64EndIpMs;
// The edges' monotonic times; the press length is measured on them (rounded to the
// nearest millisecond), so a step of the wall clock during a press changes nothing.
extern timespec g_stBeginMono;
extern timespec g_stEndMono;
extern int32_t g_s32KeyIpMs;

// Feeds one driver text ("setip falling edge" / "setip rising edge") to the state machine.
void lunet_dispatch_netlink_msg(const char* ps8Msg);
void lunet_parse_fall_edge();
void lunet_parse_rise_edge();
void lunet_event_val_init();

int lunet_switch_default_dhcp();
int lunet_netmode_exchange();
int lunet_reset_miner_config();
void lunet_restart_veko();
// Applies 192.168.1.254 (with a default route) and stores netmode "default".
void lunet_set_default_ip();
