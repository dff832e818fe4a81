// The driver's result channel: the netlink socket (protocol 25, port 100), its receive
// thread, the rate check that stops a chip answering too fast, and the interrupt-failure
// accounting in /mnt/persist.json.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "axi_driver.h"

constexpr const char* VEKO_PERSIST_FILE = "/mnt/persist.json";
constexpr size_t VEKO_PERSIST_MAX = 4096;      // longest persist file read
constexpr int NETLINK_RING_LEN = 9;            // intervals kept per chip
constexpr long NETLINK_RING_MIN_SECONDS = 4;   // nine intervals adding up to this or less: too fast
constexpr long NETLINK_ABORT_REPEAT_SECONDS = 149;  // a second stop within this cuts the chip
constexpr int NETLINK_DRAIN_MAX = 5001;

// The result messages' intervals of one chip.
struct NETLINK_RATE_S {
    long lLastTime = 0;
    long alRing[NETLINK_RING_LEN] = {};
    int s32Pos = 0;
};

extern int g_s32NetlinkFd;  // -1 while closed
extern pthread_t g_stThreadNetlink;

int axi_netlink_create_socket();
int axi_netlink_bind(int fd);
// Socket, bind and the detached receive thread. 0 / -1.
int axi_netlink_init();
// One message into msg (at most 88 payload bytes, the rest zero), its payload length in *len.
// 0; -1 null argument; -3 receive failed (or nothing received); -4 dropped: not sent by the
// kernel, or malformed (shorter than its header, or a length field beyond the bytes received).
int axi_netlink_recv_message(AXI_ANSWER_MSG_S* msg, int* len);
// Checks a received datagram and copies its payload. The payload length, or -1 when malformed.
int axi_netlink_parse_message(const uint8_t* buf, size_t received, AXI_ANSWER_MSG_S* msg);
// Sends data behind a header from port 100. 0; -1 without data; -3 short send.
int axi_netlink_send_message(int fd, const void* data, int len, uint32_t port, uint32_t groups);
// Drops queued messages without waiting. 0 / -1 (no socket).
int axi_netlink_clear_message();
// Stops the chip (cs 4: the channel's four chips), counts it in /mnt/persist.json, resets
// the channel and ends the process. -2 for a chip outside the board; 0 when the persist file
// does not parse (nothing stopped).
int axi_netlink_save_irq_fail(int qspi, int cs, int flag);
// Sets the interrupt-failure marks from /mnt/persist.json: every chip of a member with an
// "abort" count (all four for chip select 4) is marked, all others cleared; the bad-array
// file reader keeps marked chips out of service. A missing or unreadable file marks none.
// A chip stays out for as long as its member is in the file. 0.
int axi_netlink_read_irq_fail();
// Stores the interval of a result at second t; 1 when the ring is full and its nine intervals
// add up to NETLINK_RING_MIN_SECONDS or less, else 0.
int axi_netlink_rate_update(NETLINK_RATE_S* rate, long t);
// Acts on one received message (nonce found or interrupt failure). 0; -1 dropped.
int axi_netlink_process_message(const AXI_ANSWER_MSG_S* msg, int len);
// The receive loop. Failed receives are retried after a pause that grows while they go on;
// their log lines, and those of dropped messages, are thinned out.
void* axi_netlink_recv_thread_handler(void* arg);
