// The simulated backend of the device seam.
//
// Device nodes are real descriptors so that close() and descriptor checks behave as on
// the board: /dev/axi and /dev/watchdog0 open the model state file read-only (a stray
// read() or write() on them fails), /dev/dagk opens the DAG memory image read-write so its
// mapping is the real file. A table keeps descriptor -> device.
//
// The register window of /dev/axi is an inaccessible (PROT_NONE) mapping: only
// seam_reg_read / seam_reg_write reach the model's registers, and an access through a raw
// pointer faults at once instead of silently missing the model.
//
// Netlink sockets are Unix datagram sockets bound at hwdir/nl<proto>-<port>.sock;
// messages to port 0 go to the driver and are recorded in the model. A receiver learns the
// sender's port from the sender's socket address: the driver side (the model) sends from an
// unbound socket, port 0 as from the kernel; a bound socket sends from its port; an unbound
// one is bound to an anonymous address first, as the kernel gives it a port of its own.
#include "devseam_sim.h"

#include "devseam.h"
#include "model_driver.h"
#include "model_hash.h"
#include "model_hw.h"
#include "model_netlink.h"
#include "model_regs.h"
#include "model_state.h"
#include "model_watchdog.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace seam_sim {

namespace {

using hwmodel::ModelLock;
using hwmodel::ModelState;

enum class Kind { None, Axi, Dagk, Watchdog, Netlink };

struct FdEntry {
    int fd = -1;
    Kind kind = Kind::None;
    int proto = 0;
    bool bound = false;
    uint32_t port = 0;
    ino_t ino = 0;  // inode of the bound socket file
};

struct Window {
    void* addr = nullptr;
    size_t len = 0;
};

constexpr size_t FD_SLOTS = 64;
constexpr size_t WINDOW_SLOTS = 8;
constexpr int NETLINK_PROTO_MAX = 31;

struct Board {
    std::mutex mu;  // guards the tables; the model state has its own lock
    std::string hwdir;
    hwmodel::ModelMap map;
    std::array<FdEntry, FD_SLOTS> fds{};
    std::array<Window, WINDOW_SLOTS> windows{};
};

// Never destroyed: the daemons' threads may still use the seam while exit() runs the static
// destructors, and a destroyed board would unmap the state under them.
Board& board() {
    static union Immortal {
        Board b;
        Immortal() : b() {}
        ~Immortal() {}
    } board;
    return board.b;
}

int fail(int err) {
    errno = err;
    return -1;
}

// Every call checks that the process is attached to a model; nothing falls through.
bool usable(const char* call) {
    if (board().map.valid()) return true;
    std::fprintf(stderr, "devseam: %s refused: BOARD_SIM='%s' is not a simulated board (no model state)\n", call,
                 board().hwdir.c_str());
    errno = ENODEV;
    return false;
}

ModelState* state() { return board().map.state(); }

FdEntry lookup(int fd) {
    std::lock_guard<std::mutex> guard(board().mu);
    for (const FdEntry& e : board().fds)
        if (e.fd == fd && fd >= 0) return e;
    return FdEntry{};
}

int track(int fd, Kind kind, int proto) {
    std::lock_guard<std::mutex> guard(board().mu);
    for (FdEntry& e : board().fds) {
        if (e.fd < 0) {
            e = FdEntry{fd, kind, proto, false, 0, 0};
            return fd;
        }
    }
    std::fprintf(stderr, "devseam: too many simulated devices open (%zu)\n", FD_SLOTS);
    ::close(fd);
    return fail(EMFILE);
}

FdEntry untrack(int fd) {
    std::lock_guard<std::mutex> guard(board().mu);
    for (FdEntry& e : board().fds) {
        if (e.fd == fd && fd >= 0) {
            FdEntry old = e;
            e = FdEntry{};
            return old;
        }
    }
    return FdEntry{};
}

int open_device(const std::string& file, int flags, Kind kind) {
    int fd = ::open(file.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "devseam: cannot open %s: %s\n", file.c_str(), std::strerror(errno));
        return -1;
    }
    return track(fd, kind, 0);
}

// The register window that base points to, or nullptr.
bool window_of(volatile void* base, Window& out) {
    std::lock_guard<std::mutex> guard(board().mu);
    for (const Window& w : board().windows) {
        if (w.addr != nullptr && w.addr == const_cast<void*>(base)) {
            out = w;
            return true;
        }
    }
    return false;
}

void* map_window(size_t len, off_t offset) {
    if (offset != 0 || len == 0 || len > AXI_REG_WINDOW_SIZE) {
        std::fprintf(stderr, "devseam: /dev/axi mapping of %zu bytes at %lld refused\n", len,
                     static_cast<long long>(offset));
        errno = EINVAL;
        return MAP_FAILED;
    }
    void* addr = ::mmap(nullptr, len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (addr == MAP_FAILED) return MAP_FAILED;
    std::lock_guard<std::mutex> guard(board().mu);
    for (Window& w : board().windows) {
        if (w.addr == nullptr) {
            w = Window{addr, len};
            return addr;
        }
    }
    ::munmap(addr, len);
    errno = ENOMEM;
    return MAP_FAILED;
}

bool unmap_window(void* addr) {
    std::lock_guard<std::mutex> guard(board().mu);
    for (Window& w : board().windows) {
        if (w.addr != nullptr && w.addr == addr) {
            w = Window{};
            return true;
        }
    }
    return false;
}

// Register access through a window: the offset must lie in what was mapped.
bool window_access(volatile void* base, uint32_t offset, const char* what) {
    Window w;
    if (!window_of(base, w)) {
        std::fprintf(stderr, "devseam: register %s at 0x%X through an address that is not the /dev/axi window\n",
                     what, offset);
        return false;
    }
    if (static_cast<size_t>(offset) + sizeof(uint32_t) > w.len) {
        ModelLock lock(state());
        hwmodel::model_reg_bad_access(state(), what, offset);
        return false;
    }
    return true;
}

}  // namespace

int attach(const char* hwdir) {
    Board& b = board();
    b.hwdir = hwdir != nullptr ? hwdir : "";
    if (b.map.open(b.hwdir) != 0) {
        std::fprintf(stderr, "devseam: BOARD_SIM='%s' holds no board model; every device call will fail\n",
                     b.hwdir.c_str());
        return -1;
    }
    return 0;
}

int open(const char* path, int flags) {
    if (!usable("open")) return -1;
    if (path == nullptr) return fail(EFAULT);
    const std::string stateFile = board().hwdir + "/" + hwmodel::MODEL_STATE_FILE;
    if (std::strcmp(path, SEAM_DEV_AXI) == 0) return open_device(stateFile, O_RDONLY, Kind::Axi);
    if (std::strcmp(path, SEAM_DEV_WATCHDOG) == 0) {
        const int fd = open_device(stateFile, O_RDONLY, Kind::Watchdog);
        if (fd >= 0) {
            ModelLock lock(state());
            hwmodel::model_watchdog_open(state());
        }
        return fd;
    }
    if (std::strcmp(path, SEAM_DEV_DAGK) == 0) {
        const int fd = open_device(board().hwdir + "/" + hwmodel::MODEL_DAGK_FILE, O_RDWR, Kind::Dagk);
        if (fd >= 0) {
            ModelLock lock(state());
            hwmodel::model_dagk_open(state());
        }
        return fd;
    }
    return ::open(path, flags, 0644);
}

int close(int fd) {
    if (!usable("close")) return -1;
    const FdEntry e = untrack(fd);
    if (e.kind == Kind::Watchdog) {
        ModelLock lock(state());
        hwmodel::model_watchdog_close(state());
    }
    if (e.kind == Kind::Netlink && e.bound) {
        // Release the port unless another socket has taken it over since.
        sockaddr_un addr{};
        UniqueFd dir;
        struct stat st {};
        if (hwmodel::model_netlink_addr(board().hwdir, e.proto, e.port, addr, dir) == 0 && ::stat(addr.sun_path, &st) == 0 &&
            st.st_ino == e.ino)
            ::unlink(addr.sun_path);
    }
    return ::close(fd);
}

int ioctl(int fd, unsigned long request, void* arg) {
    if (!usable("ioctl")) return -1;
    const FdEntry e = lookup(fd);
    switch (e.kind) {
    case Kind::Axi: {
        int rc = 0;
        {
            ModelLock lock(state());
            rc = hwmodel::model_axi_ioctl(state(), request, arg);
        }
        // The chips hash in the process that gives them jobs.
        if (rc == 0 && request == AXI_IOC_SEND_JOB) hwmodel::model_hash_start(board().hwdir);
        return rc;
    }
    case Kind::Dagk: {
        ModelLock lock(state());
        return hwmodel::model_dagk_ioctl(state(), request, arg);
    }
    case Kind::Watchdog: {
        ModelLock lock(state());
        return hwmodel::model_watchdog_ioctl(state(), request, arg);
    }
    case Kind::Netlink:
    case Kind::None:
        break;
    }
    return ::ioctl(fd, request, arg);
}

void* mmap(size_t len, int prot, int flags, int fd, off_t offset) {
    if (!usable("mmap")) return MAP_FAILED;
    const FdEntry e = lookup(fd);
    if (e.kind == Kind::Axi) return map_window(len, offset);
    if (e.kind == Kind::Dagk &&
        (offset < 0 || len == 0 || static_cast<size_t>(offset) > DAGK_AREA_SIZE || len > DAGK_AREA_SIZE - static_cast<size_t>(offset))) {
        std::fprintf(stderr, "devseam: /dev/dagk mapping of %zu bytes at %lld is beyond the DAG area\n", len,
                     static_cast<long long>(offset));
        errno = EINVAL;
        return MAP_FAILED;
    }
    if (e.kind == Kind::Watchdog || e.kind == Kind::Netlink) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    return ::mmap(nullptr, len, prot, flags, fd, offset);
}

int munmap(void* addr, size_t len) {
    if (!usable("munmap")) return -1;
    unmap_window(addr);
    return ::munmap(addr, len);
}

uint32_t reg_read(volatile void* base, uint32_t offset) {
    if (!usable("register read") || !window_access(base, offset, "read")) return 0;
    ModelLock lock(state());
    return hwmodel::model_reg_read(state(), offset);
}

void reg_write(volatile void* base, uint32_t offset, uint32_t value) {
    if (!usable("register write") || !window_access(base, offset, "write")) return;
    ModelLock lock(state());
    hwmodel::model_reg_write(state(), offset, value);
}

int netlink_socket(int protocol) {
    if (!usable("netlink socket")) return -1;
    if (protocol < 0 || protocol > NETLINK_PROTO_MAX) return fail(EPROTONOSUPPORT);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    return track(fd, Kind::Netlink, protocol);
}

int netlink_bind(int fd, uint32_t port, uint32_t /*groups*/) {
    if (!usable("netlink bind")) return -1;
    const FdEntry e = lookup(fd);
    if (e.kind != Kind::Netlink) return fail(ENOTSOCK);
    sockaddr_un addr{};
    UniqueFd dir;
    if (hwmodel::model_netlink_addr(board().hwdir, e.proto, port, addr, dir) != 0) return fail(ENAMETOOLONG);
    ::unlink(addr.sun_path);  // a stale socket of an ended process
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::fprintf(stderr, "devseam: netlink bind to %s failed: %s\n", addr.sun_path, std::strerror(errno));
        return -1;
    }
    struct stat st {};
    const ino_t ino = ::stat(addr.sun_path, &st) == 0 ? st.st_ino : 0;
    std::lock_guard<std::mutex> guard(board().mu);
    for (FdEntry& slot : board().fds) {
        if (slot.fd == fd) {
            slot.bound = true;
            slot.port = port;
            slot.ino = ino;
        }
    }
    return 0;
}

ssize_t netlink_send(int fd, const void* msg, size_t len, uint32_t port, uint32_t /*groups*/) {
    if (!usable("netlink send")) return -1;
    const FdEntry e = lookup(fd);
    if (e.kind != Kind::Netlink) return fail(ENOTSOCK);
    if (msg == nullptr && len != 0) return fail(EFAULT);
    if (port == 0) {
        ModelLock lock(state());
        hwmodel::model_netlink_sink(state(), e.proto, msg, len);
        return static_cast<ssize_t>(len);
    }
    if (!e.bound) {
        sockaddr_un anonymous{};
        anonymous.sun_family = AF_UNIX;
        socklen_t boundLen = sizeof(anonymous);
        // Already bound to an anonymous address by an earlier send: EINVAL, nothing to do.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&anonymous), &boundLen) == 0 &&
            boundLen <= offsetof(sockaddr_un, sun_path) &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&anonymous), sizeof(sa_family_t)) != 0)
            return -1;
    }
    sockaddr_un addr{};
    UniqueFd dir;
    if (hwmodel::model_netlink_addr(board().hwdir, e.proto, port, addr, dir) != 0) return fail(ENAMETOOLONG);
    return ::sendto(fd, msg, len, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

ssize_t netlink_recv(int fd, void* buf, size_t len, int flags) {
    if (!usable("netlink receive")) return -1;
    if (lookup(fd).kind != Kind::Netlink) return fail(ENOTSOCK);
    return ::recv(fd, buf, len, flags);
}

namespace {

constexpr uint32_t UNKNOWN_PORT = UINT32_MAX;  // a sender without a port of its own

// The port of a sender's socket address (see the top of this file).
uint32_t sender_port(int proto, const sockaddr_un& from, socklen_t fromLen) {
    const size_t pathOffset = offsetof(sockaddr_un, sun_path);
    if (fromLen <= pathOffset) return 0;
    const std::string_view path(from.sun_path, strnlen(from.sun_path, fromLen - pathOffset));
    if (path.empty()) return UNKNOWN_PORT;  // an anonymous address
    const std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const std::string expect = "nl" + std::to_string(proto) + "-";
    constexpr std::string_view SUFFIX = ".sock";
    if (name.size() <= expect.size() + SUFFIX.size() || name.substr(0, expect.size()) != expect ||
        name.substr(name.size() - SUFFIX.size()) != SUFFIX)
        return UNKNOWN_PORT;
    const std::string_view digits = name.substr(expect.size(), name.size() - expect.size() - SUFFIX.size());
    uint32_t port = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    return err == std::errc() && end == digits.data() + digits.size() ? port : UNKNOWN_PORT;
}

}  // namespace

ssize_t netlink_recv_from(int fd, void* buf, size_t len, int flags, uint32_t* port) {
    if (!usable("netlink receive")) return -1;
    const FdEntry e = lookup(fd);
    if (e.kind != Kind::Netlink) return fail(ENOTSOCK);
    sockaddr_un from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0 && port != nullptr) *port = sender_port(e.proto, from, fromLen);
    return n;
}

int gpio_write(int pin, int level) {
    if (!usable("gpio write")) return -1;
    ModelLock lock(state());
    return hwmodel::model_gpio_write(state(), pin, level);
}

int power_set(int on) {
    if (!usable("power switch")) return -1;
    ModelLock lock(state());
    return hwmodel::model_power_set(state(), on);
}

int power_volt(int volts) {
    if (!usable("power voltage")) return -1;
    ModelLock lock(state());
    return hwmodel::model_power_volt(state(), volts);
}

int temp_read(uint8_t* temp) {
    if (!usable("temperature read")) return -1;
    ModelLock lock(state());
    return hwmodel::model_temp_read(state(), temp);
}

int firmware_write(const char* file) {
    if (!usable("firmware write")) return -1;
    ModelLock lock(state());
    return hwmodel::model_firmware_record(state(), file);
}

}  // namespace seam_sim
