// The link watcher: a route netlink socket in the link group, read for ever.
#include "linkwatch.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "hwkit.h"
#include "netretry.h"
#include "owners.h"

namespace nethelp {
namespace {

// Follows the link state of one interface through a route netlink socket bound to the link group.
// watch_link reads in a loop, and on_messages walks the messages of each read. on_new_link passes
// the lower-layer-up flag of the messages naming the interface to the callback. When the socket
// overruns, queued messages are drained without blocking, and request_link then asks the kernel
// for the link's present state. The socket is reopened after a run of failed reads, and the pause
// between retries keeps growing across sockets.
constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
constexpr size_t BUF_LEN = 20480;   // one read; also the socket's receive buffer
constexpr uint64_t REOPEN_AFTER = 8;  // failed reads in a row before the socket is opened anew

UniqueFd open_route_socket() {
    // A failure is logged and returned as an empty UniqueFd, which watch_link retries after a
    // pause.
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "route netlink socket failed:%s\n", std::strerror(errno));
        return fd;
    }
    const int rcvbuf = static_cast<int>(BUF_LEN);
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // nl_pid stays 0 so that the kernel chooses the port id; RTMGRP_LINK delivers messages about
    // links being added, changed and removed.
    addr.nl_groups = RTMGRP_LINK;
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "route netlink bind failed:%s\n", std::strerror(errno));
        fd.reset();
    }
    return fd;
}

// Asks the kernel for the link of ifname; the answer arrives as a link message.
void request_link(int fd, const char* ifname) {
    struct Request {
        nlmsghdr hdr;
        ifinfomsg info;
        alignas(NLMSG_ALIGNTO) std::array<char, RTA_SPACE(IFNAMSIZ)> attr;
    } req{};
    // The name with its terminator, at most IFNAMSIZ-1 characters. "eth0" gives nameLen 5 and an
    // attribute length of 9, padded to 12, so nlmsg_len is 16 + 16 + 12 = 44.
    const size_t nameLen = strnlen(ifname, IFNAMSIZ - 1) + 1;
    auto* rta = reinterpret_cast<rtattr*>(req.attr.data());
    rta->rta_type = IFLA_IFNAME;
    rta->rta_len = static_cast<unsigned short>(RTA_LENGTH(nameLen));
    // The terminator comes from the zero-initialised req.
    std::memcpy(RTA_DATA(rta), ifname, nameLen - 1);
    req.hdr.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_SPACE(nameLen));
    req.hdr.nlmsg_type = RTM_GETLINK;
    // There is no dump flag, so the kernel answers about the one link named.
    req.hdr.nlmsg_flags = NLM_F_REQUEST;
    req.info.ifi_family = AF_UNSPEC;
    // nl_pid 0 addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &req, req.hdr.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "route netlink link request failed:%s\n", std::strerror(errno));
    }
}

// A link message: reports the lower-layer-up flag when it names ifname.
void on_new_link(const nlmsghdr* hdr, std::string_view ifname, void (*onLink)(bool)) {
    // A message too short to hold an ifinfomsg is skipped.
    if (hdr->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) {
        return;
    }
    const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(hdr));
    int len = static_cast<int>(IFLA_PAYLOAD(hdr));
    for (const rtattr* attr = IFLA_RTA(info); RTA_OK(attr, len); attr = RTA_NEXT(attr, len)) {
        if (attr->rta_type != IFLA_IFNAME) {
            continue;
        }
        const char* name = static_cast<const char*>(RTA_DATA(attr));
        // The name is bounded by the attribute's payload, so a name without a terminator is not
        // read beyond its attribute.
        if (std::string_view(name, strnlen(name, RTA_PAYLOAD(attr))) == ifname) {
            onLink((info->ifi_flags & IFF_LOWER_UP) != 0);
        }
    }
}

// Walks the messages of one read.
void on_messages(const char* buf, size_t len, std::string_view ifname, void (*onLink)(bool)) {
    size_t off = 0;
    while (len - off >= sizeof(nlmsghdr)) {
        nlmsghdr hdr;
        // The header is copied out so its length can be checked before the message is used in
        // place.
        std::memcpy(&hdr, buf + off, sizeof(hdr));
        // A length shorter than a header or longer than what is left ends the walk, as does
        // NLMSG_DONE.
        if (hdr.nlmsg_len < sizeof(nlmsghdr) || hdr.nlmsg_len > len - off || hdr.nlmsg_type == NLMSG_DONE) {
            return;
        }
        if (hdr.nlmsg_type == RTM_NEWLINK) {
            on_new_link(reinterpret_cast<const nlmsghdr*>(buf + off), ifname, onLink);
        }
        // Messages start on 4-byte boundaries, so a 45-byte message puts the next one at 48. Past
        // len, the unsigned len - off in the loop test would wrap around, so the walk stops here.
        off += NLMSG_ALIGN(hdr.nlmsg_len);
        if (off > len) {
            return;
        }
    }
}

}  // namespace

void watch_link(const char* ifname, void (*onLink)(bool up)) {
    alignas(nlmsghdr) std::array<char, BUF_LEN> buf{};
    // Built outside the reopen loop, so the pause keeps growing when a newly opened socket fails
    // too.
    RetryPause pause(RECV_RETRY_FIRST_MS, RECV_RETRY_MAX_MS);
    LogThinner foreign;
    for (;;) {
        UniqueFd fd = open_route_socket();
        if (!fd) {
            pause.failed();
            pause.wait();
            continue;
        }
        // After an overrun the queued messages are read first: the kernel's answer to the
        // question for the link would not fit into a full socket, and would be lost silently.
        bool resync = false;
        // failedHere counts failed reads on this socket only; EINTR and the overrun handling do
        // not count.
        for (uint64_t failedHere = 0; failedHere < REOPEN_AFTER;) {
            sockaddr_nl from{};
            socklen_t fromLen = sizeof(from);
            // While resyncing the read does not block, so an empty queue ends the drain with
            // EAGAIN.
            const ssize_t n = recvfrom(fd.get(), buf.data(), buf.size(), resync ? MSG_DONTWAIT : 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno == ENOBUFS) {
                // Only the first ENOBUFS of a burst is logged.
                if (!resync) {
                    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "route netlink overrun, link of %s asked again\n",
                                    ifname);
                }
                resync = true;
                continue;
            }
            if (n < 0 && resync && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Link events were lost: the present state is asked for.
                request_link(fd.get(), ifname);
                resync = false;
                continue;
            }
            // A read of 0 bytes counts as a failure too.
            if (n <= 0) {
                ++failedHere;
                if (pause.failed()) {
                    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "route netlink read failed (%llu in a row):%s\n",
                                    static_cast<unsigned long long>(pause.failures()),
                                    n == 0 ? "no data" : std::strerror(errno));
                }
                pause.wait();
                continue;
            }
            pause.succeeded();
            // Only messages from port 0, the kernel, are accepted; any other is dropped and logged
            // when foreign says so.
            if (from.nl_pid != 0) {
                if (foreign.count()) {
                    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH,
                                    "route netlink message from port %u dropped (%llu so far)\n", from.nl_pid,
                                    static_cast<unsigned long long>(foreign.total()));
                }
                continue;
            }
            on_messages(buf.data(), static_cast<size_t>(n), ifname, onLink);
        }
    }
}

}  // namespace nethelp
