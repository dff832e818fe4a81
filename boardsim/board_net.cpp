// Links through route netlink (veth creation and deletion) and the classic interface
// ioctls (flags, IPv4 address).
#include "board_net.h"

#include <arpa/inet.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/veth.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "owners.h"

namespace boardnet {
namespace {

// A route netlink request built in a fixed buffer; attributes past the end are refused.
class NlRequest {
public:
    // The header starts at NLMSG_LENGTH(sizeof(ifinfomsg)), 16 + 16 = 32 bytes, so attributes
    // follow a zeroed ifinfomsg. NLM_F_ACK makes the kernel answer even on success, which
    // nl_transact waits for; sequence 1 suffices since each request gets its own socket.
    NlRequest(uint16_t type, uint16_t flags) {
        auto* hdr = header();
        hdr->nlmsg_len = NLMSG_LENGTH(sizeof(ifinfomsg));
        hdr->nlmsg_type = type;
        hdr->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
        hdr->nlmsg_seq = 1;
        ifinfomsg info{};
        info.ifi_family = AF_UNSPEC;
        std::memcpy(NLMSG_DATA(hdr), &info, sizeof(info));
    }

    nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
    bool ok() const { return ok_; }

    // Appends an attribute; returns its offset (for nesting) or 0 when it does not fit.
    size_t put(uint16_t type, const void* data, size_t len) {
        // Each attribute starts at the aligned end of the message. After the 32-byte header,
        // IFLA_IFNAME "eth0" takes RTA_LENGTH(5) = 9 bytes, padded to RTA_SPACE(5) = 12, so
        // nlmsg_len becomes 44.
        const size_t off = NLMSG_ALIGN(header()->nlmsg_len);
        const size_t total = off + RTA_SPACE(len);
        // On overflow the request is marked bad and nothing is written; offset 0 is never a real
        // attribute because the header sits there.
        if (total > buf_.size()) {
            ok_ = false;
            return 0;
        }
        auto* rta = reinterpret_cast<rtattr*>(buf_.data() + off);
        rta->rta_type = type;
        rta->rta_len = static_cast<uint16_t>(RTA_LENGTH(len));
        if (len > 0) {
            std::memcpy(RTA_DATA(rta), data, len);
        }
        header()->nlmsg_len = static_cast<uint32_t>(total);
        return off;
    }
    size_t put_str(uint16_t type, const char* text) { return put(type, text, std::strlen(text) + 1); }
    // A nest starts as an empty 4-byte attribute header. end_nest later widens its length over
    // everything appended after it, so inner nests must be closed before outer ones.
    size_t begin_nest(uint16_t type) { return put(type, nullptr, 0); }
    void end_nest(size_t off) {
        // 0 means begin_nest did not fit; the request is already marked bad, and nl_transact will
        // refuse it.
        if (off == 0) {
            return;
        }
        auto* rta = reinterpret_cast<rtattr*>(buf_.data() + off);
        rta->rta_len = static_cast<uint16_t>(header()->nlmsg_len - off);
    }
    // Raw bytes (the peer's ifinfomsg inside VETH_INFO_PEER).
    void put_raw(const void* data, size_t len) {
        // No rtattr header is written, only the bytes, padded to the netlink alignment.
        const size_t off = header()->nlmsg_len;
        if (off + NLMSG_ALIGN(len) > buf_.size()) {
            ok_ = false;
            return;
        }
        std::memcpy(buf_.data() + off, data, len);
        header()->nlmsg_len = static_cast<uint32_t>(off + NLMSG_ALIGN(len));
    }

private:
    alignas(nlmsghdr) std::array<char, 512> buf_{};
    bool ok_ = true;
};

// Sends the request and waits for the kernel's acknowledgement. 0 / -1 with errno.
int nl_transact(NlRequest& req) {
    // A request that overflowed its buffer is never sent; EMSGSIZE tells the caller why.
    if (!req.ok()) {
        errno = EMSGSIZE;
        return -1;
    }
    // A fresh socket for each request, closed by UniqueFd on every return path.
    UniqueFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!fd) {
        return -1;
    }
    // A zeroed sockaddr_nl has nl_pid 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    nlmsghdr* hdr = req.header();
    if (sendto(fd.get(), hdr, hdr->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof(kernel)) < 0) {
        return -1;
    }
    alignas(nlmsghdr) std::array<char, 4096> reply{};
    const ssize_t n = recv(fd.get(), reply.data(), reply.size(), 0);
    if (n < 0) {
        return -1;
    }
    auto* ack = reinterpret_cast<nlmsghdr*>(reply.data());
    // With NLM_F_ACK the reply is an NLMSG_ERROR message; anything else, or one too short to hold
    // an nlmsgerr, is a protocol error.
    if (!NLMSG_OK(ack, static_cast<unsigned>(n)) || ack->nlmsg_type != NLMSG_ERROR ||
        ack->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        errno = EPROTO;
        return -1;
    }
    const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(ack));
    // The kernel reports success as error 0 and failure as a negative errno; -EEXIST, for example,
    // becomes errno EEXIST.
    if (err->error != 0) {
        errno = -err->error;
        return -1;
    }
    return 0;
}

// Fills an ifreq with the interface name; -1 when the name does not fit.
int ifreq_for(const char* name, ifreq& ifr) {
    ifr = ifreq{};
    const size_t len = std::strlen(name);
    // An empty name, or one of IFNAMSIZ characters or more (which leaves no room for the
    // terminator), is refused.
    if (len == 0 || len >= sizeof(ifr.ifr_name)) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(ifr.ifr_name, name, len + 1);
    return 0;
}

int set_inet(int fd, unsigned long request, const char* name, const char* text) {
    ifreq ifr;
    if (ifreq_for(name, ifr) != 0) {
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // inet_pton returns 1 only for a valid dotted quad; its 0 and -1 both become EINVAL.
    if (inet_pton(AF_INET, text, &sin.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    return ioctl(fd, request, &ifr);
}

}  // namespace

int net_veth_create(const char* name, const char* peer, pid_t peer_pid) {
    // NLM_F_EXCL makes creation fail with EEXIST when a link called name exists. IFLA_LINKINFO
    // holds the kind "veth" and IFLA_INFO_DATA. IFLA_INFO_DATA holds VETH_INFO_PEER with the
    // peer's ifinfomsg, name and target namespace pid. The nests close innermost first.
    NlRequest req(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    req.put_str(IFLA_IFNAME, name);
    const size_t linkinfo = req.begin_nest(IFLA_LINKINFO);
    req.put_str(IFLA_INFO_KIND, "veth");
    const size_t data = req.begin_nest(IFLA_INFO_DATA);
    const size_t peer_info = req.begin_nest(VETH_INFO_PEER);
    ifinfomsg peer_msg{};
    peer_msg.ifi_family = AF_UNSPEC;
    req.put_raw(&peer_msg, sizeof(peer_msg));
    req.put_str(IFLA_IFNAME, peer);
    const auto pid = static_cast<uint32_t>(peer_pid);
    req.put(IFLA_NET_NS_PID, &pid, sizeof(pid));
    req.end_nest(peer_info);
    req.end_nest(data);
    req.end_nest(linkinfo);
    return nl_transact(req);
}

int net_link_delete(const char* name) {
    NlRequest req(RTM_DELLINK, 0);
    req.put_str(IFLA_IFNAME, name);
    if (nl_transact(req) != 0) {
        // errno stays as nl_transact set it, so any failure other than ENODEV reaches the caller
        // unchanged.
        return errno == ENODEV ? 0 : -1;
    }
    return 0;
}

namespace {

int set_link(const char* name, bool up) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr;
    // The current flags are read first because SIOCSIFFLAGS replaces all of them; only IFF_UP is
    // changed.
    if (!fd || ifreq_for(name, ifr) != 0 || ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
        return -1;
    }
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    return ioctl(fd.get(), SIOCSIFFLAGS, &ifr);
}

}  // namespace

int net_link_up(const char* name) { return set_link(name, true); }

int net_link_down(const char* name) { return set_link(name, false); }

int net_set_ipv4(const char* name, const char* addr, const char* mask) {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Both ioctls share one socket. The address goes in before the netmask, and a failed address
    // stops before the mask is touched.
    if (!fd || set_inet(fd.get(), SIOCSIFADDR, name, addr) != 0) {
        return -1;
    }
    return set_inet(fd.get(), SIOCSIFNETMASK, name, mask);
}

}  // namespace boardnet
