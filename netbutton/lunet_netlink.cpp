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
    if (seam_netlink_bind(fd, LUNET_NETLINK_PORT, 0) != 0) {
        perror("keypad: bind");
        seam_close(fd);
        return -1;
    }
    g_s32NetlinkFd = fd;
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: lunet_netlink_init success\n");
    return 0;
}

int lunet_netlink_recv_message(char* ps8Text, int* ps32Len) {
    if (ps8Text == nullptr || ps32Len == nullptr) {
        return -1;
    }
    alignas(nlmsghdr) std::array<char, LUNET_NETLINK_RECV_LEN> msg{};
    const ssize_t n = seam_netlink_recv(g_s32NetlinkFd, msg.data(), msg.size(), 0);
    clock_gettime(CLOCK_MONOTONIC, &g_stNetlinkRecvMono);
    gettimeofday(&g_stNetlinkRecvTime, nullptr);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "recvmsg error!\n");
        return -3;
    }
    nlmsghdr hdr{};
    std::memcpy(&hdr, msg.data(), sizeof(hdr));
    // The payload is what the header announces, but never more than arrived or fits.
    size_t len = hdr.nlmsg_len > sizeof(hdr) ? hdr.nlmsg_len - sizeof(hdr) : 0;
    len = std::min({len, static_cast<size_t>(n) - sizeof(hdr), LUNET_NETLINK_TEXT_LEN - 1});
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
    for (;;) {
        text.fill('\0');
        int len = 0;
        if (lunet_netlink_recv_message(text.data(), &len) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: recv netlink failed\n");
            continue;
        }
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: netlink msg: %s\n", text.data());
        lunet_dispatch_netlink_msg(text.data());
    }
}
