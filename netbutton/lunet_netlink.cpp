// Netlink receive loop of the button daemon.
#include "lunet_netlink.h"

#include <linux/netlink.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "devseam.h"
#include "hwkit.h"
#include "lunet_event.h"
#include "netretry.h"

int g_s32NetlinkFd = -1;
timeval g_stNetlinkRecvTime = {};
timespec g_stNetlinkRecvMono = {};

namespace {

constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
static_assert(sizeof(nlmsghdr) == 16, "the driver's messages start with a 16-byte header");

}  // namespace

int lunet_netlink_init() {
    const int fd = seam_netlink_socket(LUNET_NETLINK_PROTO);
    if (fd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: socket error!\n");
        return -1;
    }
    // On a failed bind the socket is closed, and g_s32NetlinkFd keeps its old value.
    if (seam_netlink_bind(fd, LUNET_NETLINK_PORT, 0) != 0) {
        perror("keypad: bind");
        seam_close(fd);
        return -1;
    }
    // The descriptor is published only after a successful bind. The receive function reads it from
    // here.
    g_s32NetlinkFd = fd;
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: lunet_netlink_init success\n");
    return 0;
}

int lunet_netlink_recv_message(char* ps8Text, int* ps32Len) {
    if (ps8Text == nullptr || ps32Len == nullptr) {
        return -1;
    }
    // Aligned for the header it starts with, although the header is read through a memcpy.
    alignas(nlmsghdr) std::array<char, LUNET_NETLINK_RECV_LEN> msg{};
    uint32_t sender = 0;
    const ssize_t n = seam_netlink_recv_from(g_s32NetlinkFd, msg.data(), msg.size(), 0, &sender);
    // Both times are taken as soon as the receive returns, even on failure. The button edges take
    // them as their own times.
    clock_gettime(CLOCK_MONOTONIC, &g_stNetlinkRecvMono);
    gettimeofday(&g_stNetlinkRecvTime, nullptr);
    if (n <= 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "recvmsg error!\n");
        return -3;
    }
    // Only the driver speaks on this channel; a message of another sender, or too short to
    // hold its header, is dropped.
    if (sender != 0 || n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        return -4;
    }
    nlmsghdr hdr{};
    std::memcpy(&hdr, msg.data(), sizeof(hdr));
    // The payload is what the header announces, but never more than arrived or fits.
    size_t len = hdr.nlmsg_len > sizeof(hdr) ? hdr.nlmsg_len - sizeof(hdr) : 0;
    // For example, with a header length of 40 but only 30 bytes received, len = min(24, 14, 1023)
    // = 14.
    len = std::min({len, static_cast<size_t>(n) - sizeof(hdr), LUNET_NETLINK_TEXT_LEN - 1});
    // Clearing all LUNET_NETLINK_TEXT_LEN bytes terminates the text, since at most 1023 bytes are
    // copied.
    std::memset(ps8Text, 0, LUNET_NETLINK_TEXT_LEN);
    std::memcpy(ps8Text, msg.data() + sizeof(hdr), len);
    *ps32Len = static_cast<int>(len);
    return 0;
}

int lunet_test() {
    if (lunet_netlink_init() != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: lunet_netlink_init Failed\n");
        return -1;
    }
    std::array<char, LUNET_NETLINK_TEXT_LEN> text{};
    nethelp::RetryPause pause(nethelp::RECV_RETRY_FIRST_MS, nethelp::RECV_RETRY_MAX_MS);
    nethelp::LogThinner dropped;
    for (;;) {
        text.fill('\0');
        int len = 0;
        const int rc = lunet_netlink_recv_message(text.data(), &len);
        // Dropped messages are skipped without a pause and do not count as failed receives.
        if (rc == -4) {
            if (dropped.count()) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: netlink message not from the driver dropped (%llu)\n",
                                static_cast<unsigned long long>(dropped.total()));
            }
            continue;
        }
        if (rc != 0) {
            if (pause.failed()) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: recv netlink failed (%llu in a row)\n",
                                static_cast<unsigned long long>(pause.failures()));
            }
            pause.wait();
            continue;
        }
        // A good receive resets the growing pause, so the next failure starts again from the first
        // delay.
        pause.succeeded();
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: netlink msg: %s\n", text.data());
        lunet_dispatch_netlink_msg(text.data());
    }
}
