/*
 * Delivers the driver's netlink traffic in the model over Unix datagram sockets named per (proto,
 * port) in the hardware folder. When that path does not fit a socket address, it is reached
 * through /proc/self/fd and an open descriptor of the folder. model_netlink_send resolves the
 * address, opens and checks the socket file without following links, and then sends the header and
 * payload as one datagram. model_netlink_sink records what reaches the driver side.
 */
#include "model_netlink.h"

#include "model.h"
#include "model_util.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace hwmodel {

int model_netlink_addr(const std::string& hwdir, int proto, uint32_t port, sockaddr_un& addr, UniqueFd& dir) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    int n = std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/nl%d-%u.sock", hwdir.c_str(), proto, port);
    // snprintf returns the length it needed, so a value of sun_path's size or more means the path
    // was cut off and the descriptor form is tried instead.
    if (n >= 0 && static_cast<size_t>(n) < sizeof(addr.sun_path)) {
        return 0;
    }
    dir.reset(::open(hwdir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        std::fprintf(stderr, "hwmodel: netlink folder '%s': %s\n", hwdir.c_str(), std::strerror(errno));
        return -1;
    }
    n = std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d/nl%d-%u.sock", dir.get(), proto, port);
    // The descriptor form can also be too long, and that fails here as well.
    return n > 0 && static_cast<size_t>(n) < sizeof(addr.sun_path) ? 0 : -1;
}

void model_netlink_sink(ModelState* pstState, int proto, const void* msg, size_t len) {
    NetlinkSink& sink = pstState->stNetlink;
    ++sink.u32Count;
    sink.s32LastProto = proto;
    sink.u32LastLen = static_cast<uint32_t>(len);
    sink.stLastHeader = AXI_NL_HEADER_S{};
    // Only the first header-sized bytes are kept; a shorter message leaves the rest of
    // stLastHeader zeroed from the line above.
    if (msg != nullptr) std::memcpy(&sink.stLastHeader, msg, len < sizeof(AXI_NL_HEADER_S) ? len : sizeof(AXI_NL_HEADER_S));
}

int model_netlink_send(const std::string& hwdir, int proto, uint32_t port, const void* payload, size_t len) {
    if (len > MODEL_NETLINK_PAYLOAD_MAX || (payload == nullptr && len != 0)) {
        std::fprintf(stderr, "hwmodel: netlink payload of %zu bytes refused (at most %zu)\n", len,
                     MODEL_NETLINK_PAYLOAD_MAX);
        return -1;
    }
    sockaddr_un addr{};
    UniqueFd dir;
    if (model_netlink_addr(hwdir, proto, port, addr, dir) != 0) return -1;
    // The hardware folder is the board's to write: the datagram goes to the socket found
    // there, never through a link to a socket elsewhere.
    UniqueFd sock_file(::open(addr.sun_path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!sock_file || ::fstat(sock_file.get(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        std::fprintf(stderr, "hwmodel: no netlink socket at %s\n", addr.sun_path);
        return -1;
    }
    // Addressing the opened socket file by its descriptor makes sendto reach the inode that fstat
    // checked, not whatever the name points to by then.
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "/proc/self/fd/%d", sock_file.get());
    std::vector<uint8_t> msg(sizeof(AXI_NL_HEADER_S) + len);
    AXI_NL_HEADER_S hdr;
    // The length field counts the header plus the payload.
    hdr.u32Len = static_cast<uint32_t>(msg.size());
    std::memcpy(msg.data(), &hdr, sizeof(hdr));
    if (len != 0) std::memcpy(msg.data() + sizeof(hdr), payload, len);
    UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // With MSG_DONTWAIT, a full receiver fails at once instead of blocking, and a short send also
    // counts as a failure.
    if (fd.get() < 0 ||
        ::sendto(fd.get(), msg.data(), msg.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) !=
            static_cast<ssize_t>(msg.size())) {
        std::fprintf(stderr, "hwmodel: netlink send to %s failed: %s\n", addr.sun_path, std::strerror(errno));
        return -1;
    }
    return 0;
}

}  // namespace hwmodel
