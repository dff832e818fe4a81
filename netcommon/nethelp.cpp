// One implementation of the network helpers; veko_tcp and lunet_tcp are thin entry points.
// Every interface operation opens a throw-away datagram socket for its ioctls.
#include "nethelp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <net/route.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hwkit.h"
#include "owners.h"

namespace nethelp {
namespace {

// Implements the IPv4 helpers that lunet's entry points call. They cover TCP client and server
// sockets, interface address, netmask, hardware-address and flag ioctls, the default route, the
// resolver file, DHCP client control and UDP broadcast. Callers pass a NetFlavour, and say uses
// its NetMsg members to choose where each optional message goes. Each interface operation opens
// its own datagram socket, held by UniqueFd, for its ioctls. open_dhcp starts the client through
// DhcpClient and judges its output line by line until a verdict or the deadline.
constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
// The command as text for the dhcpKill message only; the client itself is started from DHCP_ARGV.
constexpr const char* DHCP_CMD = "udhcpc -R -b -p /var/run/udhcpc.eth0.pid -i eth0";
// The argument vector posix_spawnp runs, ending in the null that exec requires.
constexpr std::array<const char*, 8> DHCP_ARGV = {"udhcpc", "-R", "-b", "-p", "/var/run/udhcpc.eth0.pid", "-i", "eth0",
                                                  nullptr};
// Run through the shell by close_dhcp.
constexpr const char* DHCP_KILL_CMD = "killall udhcpc -R -b -p /var/run/udhcpc.eth0.pid -i eth0";
// Substrings looked for in the client's output: this one marks a lease, the next a failure.
constexpr const char* DHCP_LEASE_MARK = "/etc/udhcpc.d/50default: Adding DNS";
constexpr const char* DHCP_FAIL_MARK = "No lease, forking to background";
constexpr const char* RESOLV_CONF = "/etc/resolv.conf";
// The client's verdict comes within about ten seconds (three requests three seconds apart);
// its output is read at most this long and this many lines.
constexpr int DHCP_VERDICT_MS = 30000;
// A client that prints this many lines without either mark is given up on.
constexpr int DHCP_LINES_MAX = 64;
// The longest single wait between deadline checks in open_dhcp.
constexpr int DHCP_POLL_MS = 100;
// The destructor waits up to 5000 ms in steps of 20 ms, at most 250 checks, before stopping the
// client.
constexpr int DHCP_EXIT_GRACE_MS = 5000;
constexpr int DHCP_EXIT_POLL_MS = 20;
constexpr size_t HOSTNAME_LEN = 100;

// Copies src into dst of size bytes, always terminated.
void copy_text(char* dst, size_t size, const char* src) {
    if (size == 0) {
        return;
    }
    // Example: size 4 and "eth0" give "eth".
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// An interface request with the name copied with a bound of `bound` bytes.
ifreq if_request(const char* ifname, size_t bound) {
    ifreq ifr{};
    // The bound never exceeds ifr_name: IFNAMSIZ allows 15 characters and IFNAMSIZ - 1 allows 14.
    copy_text(ifr.ifr_name, bound < sizeof(ifr.ifr_name) ? bound : sizeof(ifr.ifr_name), ifname);
    return ifr;
}

UniqueFd dgram_socket() { return UniqueFd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// "%d.%d.%d.%d" into a host-order value, first number in the top byte.
uint32_t parse_quad(const char* ip) {
    std::array<int, 4> n{};
    std::sscanf(ip, "%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]);
    uint32_t value = 0;
    for (int part : n) {
        value = (value << 8) | (static_cast<uint32_t>(part) & 0xFFu);
    }
    return value;
}

sockaddr_in inet_sockaddr(uint32_t hostOrder, int port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(hostOrder);
    return sin;
}

// Dotted quad of an AF_INET address held in a sockaddr.
void sockaddr_text(const sockaddr& sa, char* out, size_t size) {
    sockaddr_in sin{};
    std::memcpy(&sin, &sa, sizeof(sin));
    std::array<char, INET_ADDRSTRLEN> text{};
    if (inet_ntop(AF_INET, &sin.sin_addr, text.data(), text.size()) == nullptr) {
        copy_text(out, size, "0.0.0.0");
        return;
    }
    copy_text(out, size, text.data());
}

constexpr size_t MSG_LEN = 2048;

// Writes one flavour message with its arguments.
void say(const NetMsg& m, ...) {
    // Empty members and Sink::None print nothing and ignore the arguments. Text is cut at 2047
    // characters, and stdout is flushed after each message so it is not held in a buffer.
    if (m.sink == Sink::None || m.fmt == nullptr) {
        return;
    }
    std::array<char, MSG_LEN> text{};
    va_list ap;
    va_start(ap, m);
    std::vsnprintf(text.data(), text.size(), m.fmt, ap);
    va_end(ap);
    switch (m.sink) {
        case Sink::Log:
            hwkit_log_print(m.level, 0, CH, "%s", text.data());
            break;
        case Sink::Stderr:
            std::fputs(text.data(), stderr);
            break;
        case Sink::Stdout:
            std::fputs(text.data(), stdout);
            std::fflush(stdout);
            break;
        case Sink::None:
            break;
    }
}

// Logs message when absent is true and returns absent, so callers test and log in one if.
bool missing(bool absent, const char* message) {
    if (absent) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s\n", message);
    }
    return absent;
}

// Writes all of len bytes. Result of the last write, or -1.
ssize_t write_all(int fd, const char* data, size_t len) {
    // Returns the count of the last write, not the total: 10 bytes written as 6 then 4 give 4.
    // EINTR is retried, and a write of 0 counts as failure.
    ssize_t last = 0;
    size_t done = 0;
    while (done < len) {
        last = write(fd, data + done, len - done);
        if (last < 0 && errno == EINTR) {
            continue;
        }
        if (last <= 0) {
            return -1;
        }
        done += static_cast<size_t>(last);
    }
    return last;
}

// Reads an interface address (SIOCGIF*ADDR, SIOCGIFNETMASK) as a dotted quad.
int get_inet(const char* ifname, unsigned long request, char* out) {
    // Returns -2 when no socket opens and -1 when the ioctl fails; out is written only on success,
    // at most IP_LEN bytes.
    UniqueFd fd = dgram_socket();
    if (!fd) {
        return -2;
    }
    ifreq ifr = if_request(ifname, IFNAMSIZ);
    if (ioctl(fd.get(), request, &ifr) != 0) {
        return -1;
    }
    sockaddr_text(ifr.ifr_addr, out, IP_LEN);
    return 0;
}

std::array<char, MAC_LEN> mac_text(const unsigned char* b) {
    std::array<char, MAC_LEN> text{};
    std::snprintf(text.data(), text.size(), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return text;
}

// The hardware address of an interface.
int get_hwaddr(const char* ifname, std::array<unsigned char, 6>& out) {
    UniqueFd fd = dgram_socket();
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    if (!fd || ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) {
        return -1;
    }
    std::memcpy(out.data(), ifr.ifr_hwaddr.sa_data, out.size());
    return 0;
}

// Sets the hardware address of an interface that is down (6 octets).
int set_hwaddr(const char* ifname, const unsigned char* octets) {
    UniqueFd fd = dgram_socket();
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    // SIOCSIFHWADDR needs the family of the address being set.
    ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(ifr.ifr_hwaddr.sa_data, octets, 6);
    return fd && ioctl(fd.get(), SIOCSIFHWADDR, &ifr) == 0 ? 0 : -1;
}

// Sets or clears IFF_UP keeping the other flags. 0 / -1 (errno set).
int set_up_flag(const char* ifname, bool up) {
    UniqueFd fd = dgram_socket();
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    if (!fd || ioctl(fd.get(), SIOCGIFFLAGS, &ifr) != 0) {
        return -1;
    }
    // Reads the flags, changes one bit and writes them back, unlike network_updown, which replaces
    // all flags.
    ifr.ifr_flags = static_cast<short>(up ? (ifr.ifr_flags | IFF_UP) : (ifr.ifr_flags & ~IFF_UP));
    return ioctl(fd.get(), SIOCSIFFLAGS, &ifr) == 0 ? 0 : -1;
}

// The resolver's name servers, re-read from its file.
template <typename Fn>
int each_name_server(Fn fn) {
    // res_init reads the resolver's file again, so servers written by set_dns just before are
    // seen.
    if (res_init() != 0) {
        return -1;
    }
    int count = 0;
    // Entries inet_ntop cannot convert are skipped without taking an index, so fn sees 0, 1, 2 in
    // order and the result counts only converted entries.
    for (int i = 0; i < _res.nscount && i < MAXNS; ++i) {
        std::array<char, INET_ADDRSTRLEN> text{};
        if (inet_ntop(AF_INET, &_res.nsaddr_list[i].sin_addr, text.data(), text.size()) == nullptr) {
            continue;
        }
        fn(count, text.data());
        ++count;
    }
    return count;
}

// The DHCP client in the foreground, its standard output on a pipe. With -b the client
// forks to the background once it has a lease or has given up, and the background copy
// keeps the pipe open: the reader never sees its end, so the foreground process's exit is
// watched instead.
class DhcpClient {
public:
    DhcpClient() = default;
    DhcpClient(const DhcpClient&) = delete;
    DhcpClient& operator=(const DhcpClient&) = delete;
    // After a verdict the foreground process is about to end (as pclose would, it is
    // waited for); one that does not end within the grace time is stopped.
    ~DhcpClient() {
        // At most 250 rounds of 20 ms; after that, stop acts only on a process not yet reaped.
        for (int waited = 0; pid_ > 0 && !exited_ && waited < DHCP_EXIT_GRACE_MS; waited += DHCP_EXIT_POLL_MS) {
            reap(WNOHANG);
            if (!exited_) {
                usleep(DHCP_EXIT_POLL_MS * 1000);
            }
        }
        stop();
    }

    // Stops a client still in the foreground.
    void stop() {
        if (pid_ > 0 && !exited_) {
            // SIGTERM, then a blocking wait so that no zombie is left.
            kill(pid_, SIGTERM);
            reap(0);
        }
    }

    int start() {
        std::array<int, 2> fds{};
        // Both ends close on exec. adddup2 gives the child a copy on standard output without that
        // flag, and the parent's write end closes when start returns, so the client becomes the
        // only writer.
        if (pipe2(fds.data(), O_CLOEXEC) != 0) {
            return -1;
        }
        out_.reset(fds[0]);
        // The reader never blocks: a client in the background may hold the pipe open.
        fcntl(out_.get(), F_SETFL, O_NONBLOCK);
        UniqueFd writeEnd(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
        const int rc = posix_spawnp(&pid_, DHCP_ARGV[0], &actions, nullptr, const_cast<char* const*>(DHCP_ARGV.data()),
                                    environ);
        posix_spawn_file_actions_destroy(&actions);
        // posix_spawnp returns its error rather than setting errno, so it is copied to errno for
        // the caller's strerror; pid_ -1 keeps stop and the destructor idle.
        if (rc != 0) {
            pid_ = -1;
            errno = rc;
            return -1;
        }
        return 0;
    }

    // Waits up to waitMs for output and hands every complete line to judge (a text without
    // its newline); after the client's exit the rest of the pipe is read too. The first
    // result of judge other than -3, or -3.
    template <typename Judge>
    int next(Judge& judge, int waitMs) {
        pollfd pfd{out_.get(), POLLIN, 0};
        // A negative wait becomes 0, so after the deadline the poll does not block.
        const int ready = poll(&pfd, 1, waitMs > 0 ? waitMs : 0);
        if (!exited_) {
            // Reaped after the poll, so a process that ended while output was waiting is seen in
            // this same call.
            reap(WNOHANG);
        }
        if (ready <= 0 && !exited_) {
            return -3;
        }
        // Once the foreground process has ended, everything it wrote is in the pipe.
        for (;;) {
            // One byte of buf_ stays free for take_lines' terminator. Before the exit only one
            // read is made per call; after it, reads go on until a verdict or until the
            // non-blocking pipe is empty or closed.
            const ssize_t n = read(out_.get(), buf_.data() + used_, buf_.size() - 1 - used_);
            if (n <= 0) {
                break;
            }
            used_ += static_cast<size_t>(n);
            const int verdict = take_lines(judge, false);
            if (verdict != -3) {
                return verdict;
            }
            if (!exited_) {
                break;
            }
        }
        // After the exit, a tail without a newline is judged too.
        return exited_ ? take_lines(judge, true) : -3;
    }

    bool exited() const { return exited_; }
    int status() const { return status_; }

private:
    template <typename Judge>
    int take_lines(Judge& judge, bool flush) {
        for (;;) {
            char* nl = static_cast<char*>(std::memchr(buf_.data(), '\n', used_));
            // A line longer than the buffer is taken in pieces.
            if (nl == nullptr && used_ < buf_.size() - 1 && !(flush && used_ > 0)) {
                // Waits for more input unless a newline was found, the buffer is full, or flush
                // has a tail to hand over.
                return -3;
            }
            const size_t len = nl != nullptr ? static_cast<size_t>(nl - buf_.data()) : used_;
            // Example: "abc\nde" with used_ 6 hands "abc" to judge and keeps "de" with used_ 2;
            // with flush, "de" follows as a line of its own.
            buf_[len] = '\0';
            const int verdict = judge(buf_.data());
            const size_t consumed = nl != nullptr ? len + 1 : len;
            std::memmove(buf_.data(), buf_.data() + consumed, used_ - consumed);
            used_ -= consumed;
            if (verdict != -3) {
                return verdict;
            }
        }
    }

    void reap(int flags) {
        int wstatus = 0;
        pid_t rc = 0;
        do {
            rc = waitpid(pid_, &wstatus, flags);
        } while (rc < 0 && errno == EINTR);
        // rc 0 means the process still runs and changes nothing.
        if (rc == pid_) {
            exited_ = true;
            // The exit code, or 128 plus the signal: a client ended by SIGTERM gives 143.
            status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        } else if (rc < 0) {
            exited_ = true;  // reaped elsewhere (SIGCHLD ignored): no status to read
            status_ = 0;
        }
    }

    // Read end of the client's standard output, non-blocking.
    UniqueFd out_;
    // -1 when no client was started.
    pid_t pid_ = -1;
    bool exited_ = false;
    // -1 until the process is reaped.
    int status_ = -1;
    // Bytes read and not yet judged, used_ of them.
    std::array<char, ROUTE_LINE_LEN> buf_{};
    size_t used_ = 0;
};

}  // namespace

bool is_dotted_quad(const char* text) {
    if (text == nullptr || strnlen(text, IP_LEN) >= IP_LEN) {
        return false;
    }
    int parts = 0;
    const char* p = text;
    for (;;) {
        int digits = 0;
        int value = 0;
        // The length bound keeps value from overflowing before the digit count is checked.
        while (std::isdigit(static_cast<unsigned char>(*p)) != 0) {
            value = value * 10 + (*p - '0');
            ++digits;
            ++p;
        }
        // No leading zeros: inet_addr would read them as octal.
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && p[-digits] == '0')) {
            return false;
        }
        ++parts;
        if (*p == '\0') {
            return parts == 4;
        }
        if (*p != '.' || parts == 4) {
            return false;
        }
        ++p;
    }
}

namespace {

// The host-order value of a dotted quad.
bool quad_value(const char* text, uint32_t& value) {
    if (!is_dotted_quad(text)) {
        return false;
    }
    value = parse_quad(text);
    return true;
}

bool host_value(uint32_t a) {
    const uint32_t top = a >> 24;
    return top != 0 && top != 127 && top < 224;
}

}  // namespace

bool is_host_address(const char* text) {
    uint32_t a = 0;
    return quad_value(text, a) && host_value(a);
}

bool is_netmask(const char* text) {
    uint32_t m = 0;
    if (!quad_value(text, m)) {
        return false;
    }
    const uint32_t hosts = ~m;
    // Contiguous: the host part is a run of ones from the bottom.
    return (hosts & (hosts + 1)) == 0 && m >= 0x80000000u && hosts >= 3;
}

bool is_subnet_host(const char* addr, const char* ip, const char* mask) {
    uint32_t a = 0;
    uint32_t i = 0;
    uint32_t m = 0;
    if (!quad_value(addr, a) || !quad_value(ip, i) || !is_netmask(mask) || !quad_value(mask, m) || !host_value(a)) {
        return false;
    }
    const uint32_t host = a & ~m;
    return (a & m) == (i & m) && host != 0 && host != ~m;
}

// Writes path.tmp, syncs and closes it, then renames it over path, so readers see either the old
// file or the whole new one. Any failure removes the temporary file, and empty text gives an empty
// file.
int write_file_replace(const char* path, const char* text) {
    const std::string tmp = std::string(path) + ".tmp";
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        return -1;
    }
    const size_t len = std::strlen(text);
    // release() hands the descriptor to close, so UniqueFd does not close it a second time.
    if ((len > 0 && write_all(fd.get(), text, len) < 0) || fsync(fd.get()) != 0 || close(fd.release()) != 0 ||
        rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// The address is not validated: parse_quad reads what it can and takes missing parts as 0. On
// failure UniqueFd closes the socket; on success the caller owns it.
int tcp_open(const NetFlavour& f, const char* ip, int port) {
    if (missing(ip == nullptr, "ps8ServerName is null")) {
        return -1;
    }
    const uint32_t addr = parse_quad(ip);
    say(f.connectEnter);
    say(f.connectServer, addr, port);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        const int err = errno;
        say(f.socketFail, std::strerror(err), err);
        return -1;
    }
    const sockaddr_in sin = inet_sockaddr(addr, port);
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
        const int err = errno;
        say(f.connectFail, std::strerror(err), err);
        return -1;
    }
    say(f.connectLeave);
    return fd.release();
}

int tcp_close(int fd) { return close(fd); }

// len 0 means the text and a newline. "abc" is sent as "abc" then "\n" and the result is 1, the
// count of the last write; an empty text sends only the newline. With len > 0 the result is the
// last chunk's count, or -1.
int tcp_write(const char* fnName, int fd, const char* text, int len) {
    if (text == nullptr || len < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR1: %s() fd=%d, s32Len=%d, errno=%d\n", fnName, fd, len, EINVAL);
        return -1;
    }
    if (len != 0) {
        const ssize_t rc = write_all(fd, text, static_cast<size_t>(len));
        if (rc < 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR1: %s() fd=%d, s32Len=%d, errno=%d\n", fnName, fd, len,
                            errno);
        }
        return static_cast<int>(rc);
    }
    const size_t textLen = std::strlen(text);
    if ((textLen > 0 && write_all(fd, text, textLen) < 0)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR2: %s() fd=%d, str='%.256s', errno=%d\n", fnName, fd, text,
                        errno);
        return -1;
    }
    const ssize_t rc = write_all(fd, "\n", 1);
    if (rc < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR2: %s() fd=%d, str='%.256s', errno=%d\n", fnName, fd, text,
                        errno);
    }
    return static_cast<int>(rc);
}

int tcp_read(const char* fnName, int fd, char* buf) {
    // buf must hold TCP_READ_MAX + 1 bytes, since the terminator goes after up to TCP_READ_MAX
    // bytes.
    std::memset(buf, 0, TCP_READ_MAX);
    const ssize_t n = read(fd, buf, TCP_READ_MAX);
    if (n <= 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR: %s() fd=%d, errno=%d\n", fnName, fd, errno);
        return -1;
    }
    buf[n] = '\0';
    // The result is the number of bytes read, not the line's length: "ok\nmore" leaves "ok" in buf
    // and returns 7. A closed connection (0) gives -1 like an error.
    buf[std::strcspn(buf, "\n")] = '\0';
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "tcp read: [%s] successfully\n", buf);
    return static_cast<int>(n);
}

int tcp_server_open(const NetFlavour& f, const char* ip, int port) {
    if (missing(ip == nullptr, "ps8ServerName is null")) {
        return -1;
    }
    const uint32_t addr = parse_quad(ip);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "Server: ipaddr[0x%08x], port:[%d]\n", addr, port);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    auto fail = [&f](const char* step) {
        // errno is saved before say can change it.
        const int err = errno;
        say(f.serverFail, step, std::strerror(err), err);
        return -1;
    };
    if (!fd) {
        return fail("socket");
    }
    const int on = 1;
    // Lets the port be bound again soon after an earlier listener on it was closed.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) {
        return fail("setsockopet");
    }
    const sockaddr_in sin = inet_sockaddr(addr, port);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&sin), sizeof(sin)) != 0) {
        return fail("bind");
    }
    if (listen(fd.get(), f.s32Backlog) != 0) {
        return fail("listen");
    }
    return fd.release();
}

// Never gives up: a failed accept is logged and retried every second.
int tcp_server_accept_retry(int fd) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (client >= 0) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "server client connected, s32AcceptFd=%d\n", client);
            return client;
        }
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "accept errno=%d\n", errno);
        sleep(1);
    }
}

int tcp_server_accept_wait(int fd) {
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        const int rc = poll(&pfd, 1, 1000);
        // A second without a client, or a poll error, closes the listener, so the caller must
        // forget fd.
        if (rc <= 0) {
            close(fd);
            return -1;
        }
        if ((pfd.revents & POLLIN) == 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "fd set have none sockfd useful\n");
            // POLLNVAL means fd is not open, so nothing is closed; other events without POLLIN
            // poll again.
            if ((pfd.revents & POLLNVAL) != 0) {
                return -1;
            }
            continue;
        }
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        const int client = accept4(fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (client < 0) {
            // A failed accept goes back to waiting for the next client.
            perror("accept");
            continue;
        }
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, CH, "keypad: setip client connected, s32AcceptFd=%d\n", client);
        return client;
    }
}

int tcp_server_read(const NetFlavour& f, int fd, char* buf) {
    std::memset(buf, 0, TCP_SERVER_READ_MAX);
    // A negative timeout skips the wait, and the read blocks.
    if (f.s32ServerReadTimeoutMs >= 0) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&pfd, 1, f.s32ServerReadTimeoutMs);
        } while (ready < 0 && errno == EINTR);
        // A poll error other than EINTR falls through to the read.
        if (ready == 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "tcp server read fd=%d: nothing within %d ms\n", fd,
                            f.s32ServerReadTimeoutMs);
            return -2;
        }
    }
    // buf must hold TCP_SERVER_READ_MAX + 1 bytes for the terminator; 0 (peer closed) and errors
    // both give -1.
    const ssize_t n = read(fd, buf, TCP_SERVER_READ_MAX);
    if (n <= 0) {
        say(f.serverReadFail, fd, errno);
        return -1;
    }
    buf[n] = '\0';
    return static_cast<int>(n);
}

int set_ip(const char* ifname, const char* ip) {
    if (missing(ifname == nullptr || ip == nullptr, "ps8EthInf or ip is null")) {
        return -1;
    }
    UniqueFd fd = dgram_socket();
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR set ip socket creat: %s\n", std::strerror(errno));
        return -1;
    }
    ifreq ifr = if_request(ifname, IFNAMSIZ);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = inet_addr(ip);
    std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
    if (ioctl(fd.get(), SIOCSIFADDR, &ifr) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR set ip ioctl: %s\n", std::strerror(errno));
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "set board IP success: %s\n", ip);
    return 0;
}

int get_ip(const char* ifname, char* ip) {
    if (missing(ifname == nullptr || ip == nullptr, "ps8EthInf or ip is null")) {
        return -1;
    }
    const int rc = get_inet(ifname, SIOCGIFADDR, ip);
    if (rc == -2) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR get %s ip socket creat: %s\n", ifname, std::strerror(errno));
    } else if (rc != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR get ip ioctl: %s\n", std::strerror(errno));
    }
    return rc == 0 ? 0 : -1;
}

int set_gateway(const char* gateway) {
    if (missing(gateway == nullptr, "ps8GateWay is null")) {
        return -1;
    }
    UniqueFd fd = dgram_socket();
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR set gateway socket creat: %s\n", std::strerror(errno));
        return -1;
    }
    rtentry rt{};
    sockaddr_in any{};
    any.sin_family = AF_INET;
    std::memcpy(&rt.rt_dst, &any, sizeof(any));
    std::memcpy(&rt.rt_genmask, &any, sizeof(any));
    sockaddr_in gw = any;
    gw.sin_addr.s_addr = inet_addr(gateway);
    std::memcpy(&rt.rt_gateway, &gw, sizeof(gw));
    rt.rt_flags = RTF_UP | RTF_GATEWAY;
    if (ioctl(fd.get(), SIOCADDRT, &rt) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR set gateway ioctl: %s\n", std::strerror(errno));
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "set board gateway success: %s\n", gateway);
    return 0;
}

int get_gateway(const char* ifname, char* gateway) {
    if (missing(ifname == nullptr || gateway == nullptr, "ps8EthInf is null")) {
        return -1;
    }
    // The e mode opens the pipe close-on-exec.
    FILE* pipe = popen("ip route", "re");
    if (pipe == nullptr) {
        perror("popen error");
        return -1;
    }
    std::array<char, ROUTE_LINE_LEN> line{};
    std::array<char, ROUTE_LINE_LEN> last{};
    bool any = false;
    // Keeps the last line read, leading blanks removed, and stops at the first line that starts
    // with "default".
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
        const char* p = line.data();
        while (std::isspace(static_cast<unsigned char>(*p)) != 0) {
            ++p;
        }
        copy_text(last.data(), last.size(), p);
        any = true;
        if (std::strncmp(p, "default", 7) == 0) {
            break;
        }
    }
    // The pipe is read to its end before pclose so that ip never gets SIGPIPE.
    while (std::fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
    }
    pclose(pipe);
    if (any) {
        // The third word, whatever the length of the first two ("192.168.100.0/24 dev eth0").
        std::array<char, IP_LEN> word{};
        if (std::sscanf(last.data(), "%*s %*s %15s", word.data()) == 1) {
            copy_text(gateway, IP_LEN, word.data());
        }
    }
    return 0;
}

int set_netmask(const NetFlavour& f, const char* ifname, const char* mask) {
    if (missing(ifname == nullptr || mask == nullptr, "ps8EthInf or ps8NetMask is null")) {
        return -1;
    }
    UniqueFd fd = dgram_socket();
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR set netmask socket creat: %s\n", std::strerror(errno));
        return -1;
    }
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // inet_pton accepts only four decimal parts, so "255.255.255" is refused before the ioctl.
    if (inet_pton(AF_INET, mask, &sin.sin_addr) != 1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR set netmask: %s is no netmask\n", mask);
        return -1;
    }
    std::memcpy(&ifr.ifr_netmask, &sin, sizeof(sin));
    if (ioctl(fd.get(), SIOCSIFNETMASK, &ifr) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR set netmask ioctl: %s\n", std::strerror(errno));
        return -1;
    }
    say(f.netmaskSet, mask);
    return 0;
}

int get_netmask(const char* ifname, char* mask) {
    if (missing(ifname == nullptr || mask == nullptr, "ps8EthInf or ps8NetMask is null")) {
        return -1;
    }
    const int rc = get_inet(ifname, SIOCGIFNETMASK, mask);
    if (rc == -2) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR get netmask socket creat: %s\n", std::strerror(errno));
    } else if (rc != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR get netmask ioctl: %s\n", std::strerror(errno));
    }
    return rc == 0 ? 0 : -1;
}

int network_updown(const char* ifname, const char* updown) {
    UniqueFd fd = dgram_socket();
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR network up or down socket creat: %s\n",
                        std::strerror(errno));
        return -1;
    }
    // Anything but "up", null included, takes the interface down.
    const bool up = updown != nullptr && std::strcmp(updown, "up") == 0;
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    // All other flags are cleared rather than kept.
    ifr.ifr_flags = static_cast<short>(up ? (IFF_BROADCAST | IFF_UP) : IFF_BROADCAST);
    if (ioctl(fd.get(), SIOCSIFFLAGS, &ifr) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR network up or down ioctl: %s\n", std::strerror(errno));
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH,
                    up ? "#####################network up!######################\n"
                       : "#####################network down!######################\n");
    return 0;
}

int get_mac(const char* ifname, char* mac) {
    if (missing(ifname == nullptr || mac == nullptr, "ps8EthInf or ps8Mac is null")) {
        return -1;
    }
    UniqueFd fd = dgram_socket();
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR get %s mac socket creat: %s\n", ifname, std::strerror(errno));
        return -1;
    }
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    if (ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR get mac ioctl: %s\n", std::strerror(errno));
        return -1;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    // Six lowercase hex pairs joined by colons, cut to MAC_LEN.
    std::snprintf(mac, MAC_LEN, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    return 0;
}

// Reads the present address, takes the interface down, waits f.u32MacDownWaitS seconds, sets the
// new address and brings the interface up. A failure after the down tries to restore the old
// address and bring it up, and still returns -1.
int set_mac(const NetFlavour& f, const char* ifname, const unsigned char (&mac)[6]) {
    if (missing(ifname == nullptr, "ps8EthInf is null")) {
        return -1;
    }
    std::array<unsigned char, 6> old{};
    if (get_hwaddr(ifname, old) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR get mac ioctl: %s\n", std::strerror(errno));
        return -1;
    }
    if (set_up_flag(ifname, false) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR %s shut down ioctl: %s\n", ifname, std::strerror(errno));
        return -1;
    }
    say(f.macDown, ifname);
    sleep(f.u32MacDownWaitS);
    const std::array<char, MAC_LEN> text = mac_text(mac);
    say(f.macNew, text.data());
    const char* failed = nullptr;
    if (set_hwaddr(ifname, mac) != 0) {
        failed = "ERROR set mac ioctl: %s\n";
    } else if (set_up_flag(ifname, true) != 0) {
        failed = "ERROR open ioctl: %s\n";
    }
    if (failed == nullptr) {
        say(f.macUp, ifname);
        return 0;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, failed, std::strerror(errno));
    // The interface must not stay down: back up with the address it had.
    const std::array<char, MAC_LEN> oldText = mac_text(old.data());
    if (set_hwaddr(ifname, old.data()) != 0 || set_up_flag(ifname, true) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s stays down, its address %s not restored: %s\n", ifname,
                        oldText.data(), std::strerror(errno));
    } else {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s back up with its old address %s\n", ifname, oldText.data());
    }
    return -1;
}

int get_dns(char* dns1, char* dns2, bool bLog) {
    return each_name_server([&](int index, const char* server) {
        // Index 0 goes to dns1 and every later one to dns2, so with three servers dns2 ends up
        // holding the third. The result is the number copied.
        copy_text(index == 0 ? dns1 : dns2, IP_LEN, server);
        if (bLog) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, CH, index == 0 ? "DNS1:  %s\n" : "DNS2:  %s\n", server);
        }
    });
}

int set_dns(const char* dns1, const char* dns2) {
    std::array<char, 2 * (IP_LEN + 16)> text{};
    // Each address is cut to 15 characters; a null dns2 leaves nothing after the second
    // "nameserver ".
    std::snprintf(text.data(), text.size(), "nameserver %.15s\nnameserver %.15s\n", dns1,
                  dns2 != nullptr ? dns2 : "");
    if (write_file_replace(RESOLV_CONF, text.data()) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s open failed\n", RESOLV_CONF);
        return -1;
    }
    return 0;
}

int domain_parse(const NetFlavour& f, const char* host, char* ip) {
    if (missing(host == nullptr || ip == nullptr, "ps8Domain or ps8IpAddr is null")) {
        return -1;
    }
    // The host name is read and logged only when the flavour prints it, and a failure to read it
    // then ends the lookup.
    if (f.hostName.sink != Sink::None) {
        std::array<char, HOSTNAME_LEN + 1> self{};
        if (gethostname(self.data(), HOSTNAME_LEN) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "gethostname: %s\n", std::strerror(errno));
            return -1;
        }
        say(f.hostName, self.data());
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, CH, "Enter tcp domain parse function\n");
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    const int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "getaddrinfo: %s\n", gai_strerror(rc));
        return -1;
    }
    // getaddrinfo puts the canonical name only on the first entry, so the loop stops after it and
    // ip holds the first address.
    for (const addrinfo* ai = list; ai != nullptr && ai->ai_canonname != nullptr; ai = ai->ai_next) {
        sockaddr_text(*ai->ai_addr, ip, IP_LEN);
        say(f.resolved, ai->ai_canonname, ip);
    }
    freeaddrinfo(list);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, CH, "Leave tcp domain parse function\n");
    return 0;
}

int get_net(const NetFlavour& f, const char* ifname) {
    if (missing(ifname == nullptr, "ps8EthInf or is null")) {
        return -1;
    }
    const int level = f.s32NetLogLevel;
    hwkit_log_print(level, 0, CH, "Start Get Net Parameter...\n");
    UniqueFd fd = dgram_socket();
    if (!fd) {
        std::fprintf(stderr, "Create socket failed!errno=%d\n", errno);
        return -1;
    }
    ifreq ifr = if_request(ifname, IFNAMSIZ - 1);
    // A failed hardware-address read returns -1 without a log.
    if (ioctl(fd.get(), SIOCGIFHWADDR, &ifr) != 0) {
        return -1;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(ifr.ifr_hwaddr.sa_data);
    hwkit_log_print(level, 0, CH, "MAC: %02x-%02x-%02x-%02x-%02x-%02x\n", b[0], b[1], b[2], b[3], b[4], b[5]);
    struct Line {
        unsigned long request;
        const char* format;
    };
    constexpr std::array<Line, 3> LINES = {{{SIOCGIFADDR, "IP: %s\n"},
                                            {SIOCGIFBRDADDR, "BroadIP: %s\n"},
                                            {SIOCGIFNETMASK, "Netmask: %s\n"}}};
    for (const Line& line : LINES) {
        std::array<char, IP_LEN> text{"0.0.0.0"};
        get_inet(ifname, line.request, text.data());
        hwkit_log_print(level, 0, CH, line.format, text.data());
    }
    // Returns the number of name servers logged, or -1.
    return each_name_server([level](int, const char* server) { hwkit_log_print(level, 0, CH, "DNS:  %s\n", server); });
}

int close_dhcp(const NetFlavour& f) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "try to close udhcpc process\n");
    say(f.dhcpKill, f.ps8DhcpTag, DHCP_CMD, DHCP_KILL_CMD);
    // Run through the shell; its result is ignored and close_dhcp always returns 0.
    const int rc = std::system(DHCP_KILL_CMD);
    (void)rc;
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "kill udhcpc process finish\n");
    return 0;
}

int open_dhcp(const NetFlavour& f) {
    // A client already running is killed first.
    close_dhcp(f);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s: try open dhcp process\n", f.ps8DhcpTag);
    DhcpClient client;
    if (client.start() != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s: popen error: %s\n", f.ps8DhcpTag, std::strerror(errno));
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(DHCP_VERDICT_MS);
    int lines = 0;
    // One line of the client: -1 undecided, else the verdict.
    auto judge = [&f, &lines](const char* text) {
        ++lines;
        while (std::isspace(static_cast<unsigned char>(*text)) != 0) {
            ++text;
        }
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s open dhcp responce:%s\n", f.ps8DhcpTag, text);
        if (std::strstr(text, DHCP_LEASE_MARK) != nullptr) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s: open dhcpc successfully\n", f.ps8DhcpTag);
            return 0;
        }
        if (std::strstr(text, DHCP_FAIL_MARK) != nullptr) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s: open dhcpc failed\n", f.ps8DhcpTag);
            return -1;
        }
        return lines >= DHCP_LINES_MAX ? -2 : -3;
    };
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Each wait lasts at most 100 ms so the deadline is checked often; once it has passed, the
        // wait is 0.
        const int verdict = client.next(judge, static_cast<int>(std::min<long long>(left.count(), DHCP_POLL_MS)));
        if (verdict == 0 || verdict == -1) {
            return verdict;
        }
        if (verdict == -2 || left.count() <= 0) {
            client.stop();
            // The elapsed time logged is 30000 ms once the deadline has passed.
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s: no verdict from the dhcp client after %d lines and %d ms\n",
                            f.ps8DhcpTag, lines, static_cast<int>(DHCP_VERDICT_MS - std::max<long long>(left.count(), 0)));
            return -1;
        }
        if (client.exited()) {
            // The client went to the background (or ended) without either line: a lease
            // without name servers, when it ended well.
            if (client.status() != 0) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "%s: dhcp client ended with status %d\n", f.ps8DhcpTag,
                                client.status());
                return -1;
            }
            hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s: open dhcpc successfully, the lease names no dns server\n",
                            f.ps8DhcpTag);
            return 0;
        }
    }
}

int udp_broadcast_send(const NetFlavour& f, const char* ifname, const char* text, int port, int count,
                       int waitSeconds, int* ps32Fd) {
    UniqueFd fd = dgram_socket();
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "broacast socket build fail\n");
        return -1;
    }
    *ps32Fd = fd.get();
    // *ps32Fd shows the socket only during this call: Reset, declared after fd, writes -1 back on
    // every return, before fd is closed.
    struct Reset {
        int* p;
        ~Reset() { *p = -1; }
    } reset{ps32Fd};
    const int on = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
        perror("udp setsockopet error");
        return -1;
    }
    const ifreq ifr = if_request(ifname, IFNAMSIZ);
    // A failure to bind to the interface is only logged, and the sends go ahead unbound.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, ifr.ifr_name, static_cast<socklen_t>(strnlen(ifr.ifr_name, IFNAMSIZ))) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "broadcast socket not bound to %s: %s\n", ifr.ifr_name,
                        std::strerror(errno));
    }
    const sockaddr_in to = inet_sockaddr(INADDR_BROADCAST, port);
    const size_t len = std::strlen(text);
    for (int i = 0; i < count; ++i) {
        const ssize_t sent = sendto(fd.get(), text, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        if (sent < 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "ERROR sendto fail: %s\n", std::strerror(errno));
            return -1;
        }
        say(f.broadcastSent, text, static_cast<int>(len), static_cast<int>(sent));
        // The pause follows every send, the last one too: count 3 with 1 s takes about 3 s, and
        // count 0 sends nothing and returns 0.
        sleep(static_cast<unsigned>(waitSeconds));
    }
    return 0;
}

}  // namespace nethelp
