// The driver's button channel: netlink protocol 26, port id 101, reached through the
// device seam.
#pragma once

#include <sys/time.h>

#include <ctime>

#include <cstddef>

constexpr int LUNET_NETLINK_PROTO = 26;
constexpr unsigned LUNET_NETLINK_PORT = 101;
constexpr size_t LUNET_NETLINK_RECV_LEN = 1040;  // bytes taken per receive
constexpr size_t LUNET_NETLINK_TEXT_LEN = 1024;  // text buffer; at most 1023 bytes kept

extern int g_s32NetlinkFd;
// When the last message was received: the wall-clock time (shown in the log) and the
// monotonic time, by which the button edges are timed, so neither logging between receipt
// and dispatch nor a step of the wall clock lengthens or shortens a press.
extern timeval g_stNetlinkRecvTime;
extern timespec g_stNetlinkRecvMono;

int lunet_netlink_init();
// One blocking receive; the payload text into ps8Text (LUNET_NETLINK_TEXT_LEN bytes,
// terminated), its length into *ps32Len. 0, -1 (missing argument), -3 (receive failed),
// -4 (dropped: not sent by the kernel, or shorter than its header).
int lunet_netlink_recv_message(char* ps8Text, int* ps32Len);
// The receive loop: returns -1 only when the socket cannot be set up. Failed receives are
// retried after a pause that grows while they go on; their log lines, and those of dropped
// messages, are thinned out.
int lunet_test();
