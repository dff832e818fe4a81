// Sub-commands of `boardsim ctl`, one table entry each: the hardware state, the network
// button, the driver's interrupt-failure report, and the board's LAN (DHCP server, link, peer commands).
#include "board_ctl.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "axi_driver.h"
#include "board_net.h"
#include "model.h"
#include "owners.h"
#include "sandbox.h"

namespace boardctl {
namespace {

// Netlink protocol and port of the listener that send_edge addresses with the edge texts below.
constexpr int BUTTON_PROTO = 26;
constexpr uint32_t BUTTON_PORT = 101;
// Ten minutes is the limit for both the press and the bounce.
constexpr long BUTTON_MAX_MS = 600000;
constexpr const char* FALL_EDGE = "setip falling edge";
constexpr const char* RISE_EDGE = "setip rising edge";
// Every edge leaves half a millisecond into a wall-clock millisecond, so a
// receiver that counts whole milliseconds sees the exact press length.
constexpr long EDGE_PHASE_NS = 500000;
// sleep_until wakes this much before the target and busy-waits for the rest.
constexpr long EDGE_SPIN_NS = 5000000;
// wait_for polls in 20 ms steps, so each of these limits allows 150 polls plus a final check.
constexpr int DHCPD_START_WAIT_MS = 3000;
constexpr int DHCPD_STOP_WAIT_MS = 3000;

struct SubCommand {
    std::string_view name;
    std::string_view usage;
    // ctl_main checks the argument count against min_args and max_args before calling run. run
    // then gets the arguments without the sub-command's name and returns the exit status.
    size_t min_args;  // after the sub-command's name
    size_t max_args;
    int (*run)(const std::string& dir, const std::vector<std::string>& args);
};

std::string hw_dir(const std::string& dir) { return dir + "/hw"; }

// A whole number 0..max, nothing else.
bool parse_ms(const std::string& text, long max, long& out) {
    // Digits only, so no sign, blank or empty text is accepted. At most 9 digits keeps the value
    // below 10^9, so strtol cannot overflow. For example, "007" gives 7, and "600001" fails
    // against 600000.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    out = std::strtol(text.c_str(), nullptr, 10);
    return out <= max;
}

// Prints the model's JSON, adding a final newline when it lacks one. A failed flush of stdout also
// gives exit status 1.
int ctl_status(const std::string& dir, const std::vector<std::string>&) {
    std::string json;
    const std::string hwdir = hw_dir(dir);
    if (hwmodel::model_status_json(hwdir, json) != 0) {
        std::fprintf(stderr, "boardsim: cannot read the hardware state in %s\n", hwdir.c_str());
        return 1;
    }
    std::fputs(json.c_str(), stdout);
    if (json.empty() || json.back() != '\n') {
        std::fputc('\n', stdout);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Expects ms >= 0 and t.tv_nsec below 10^9. Then one carry is enough: for example, tv_nsec
// 999500000 plus 1 ms is 1000500000, which becomes one more second and 500000 ns.
timespec add_ms(timespec t, long ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000;
    if (t.tv_nsec >= 1000000000) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000;
    }
    return t;
}

bool before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Sleeps to shortly before t, then spins: a wake-up from a long sleep on an idle machine
// can come milliseconds late.
void sleep_until(const timespec& t) {
    // Subtracts the spin margin with a borrow. For example, a target tv_nsec of 2500000 gives an
    // early time one second back, at 997500000 ns.
    timespec early = t;
    early.tv_nsec -= EDGE_SPIN_NS;
    if (early.tv_nsec < 0) {
        early.tv_sec -= 1;
        early.tv_nsec += 1000000000;
    }
    // clock_nanosleep returns its error number directly and is only retried on EINTR. The deadline
    // is absolute, so a restart does not lengthen the sleep, and a time already past returns at
    // once.
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &early, nullptr) == EINTR) {
    }
    timespec now{};
    // The remaining few milliseconds are spent polling CLOCK_REALTIME until t is reached.
    do {
        clock_gettime(CLOCK_REALTIME, &now);
    } while (before(now, t));
}

int send_edge(const std::string& hwdir, const char* text) {
    if (hwmodel::model_netlink_send(hwdir, BUTTON_PROTO, BUTTON_PORT, text, std::strlen(text)) != 0) {
        std::fprintf(stderr, "boardsim: nobody listens for the button on the board (is lunet running?)\n");
        return -1;
    }
    return 0;
}

// button MS [--bounce MS]: press for MS milliseconds; with a bounce the contact opens
// and closes again BOUNCE milliseconds after the press.
int ctl_button(const std::string& dir, const std::vector<std::string>& args) {
    long press = 0;
    long bounce = -1;
    // args[0] is the press length. Three arguments need "--bounce" and a bounce shorter than the
    // press. Two arguments (a lone "--bounce" or any other word) are refused. bounce stays -1 when
    // no bounce is given.
    if (!parse_ms(args[0], BUTTON_MAX_MS, press) ||
        (args.size() == 3 && (args[1] != "--bounce" || !parse_ms(args[2], BUTTON_MAX_MS, bounce) || bounce >= press)) ||
        args.size() == 2) {
        std::fprintf(stderr, "boardsim: usage: boardsim ctl DIR button MS [--bounce MS] (MS up to %ld, bounce < MS)\n",
                     BUTTON_MAX_MS);
        return 2;
    }
    const std::string hwdir = hw_dir(dir);
    // Edges leave on time even on a busy machine (best effort: needs the privilege).
    sched_param prio{};
    prio.sched_priority = 10;
    // The result is ignored: without the privilege, the edges go out at normal priority.
    sched_setscheduler(0, SCHED_FIFO, &prio);
    timespec start{};
    clock_gettime(CLOCK_REALTIME, &start);
    // The first edge goes out at the next whole millisecond plus the phase, which is always in the
    // future. For example, now at 345678900 ns plus 1 ms is 346678900, which truncates to
    // 346000000 plus 500000, giving 346500000.
    start = add_ms(start, 1);
    start.tv_nsec = (start.tv_nsec / 1000000) * 1000000 + EDGE_PHASE_NS;
    sleep_until(start);
    if (send_edge(hwdir, FALL_EDGE) != 0) {
        return 1;
    }
    if (bounce >= 0) {
        // Every edge time is counted from start, not from the previous send, so delays in sending
        // do not shift the release. A bounce sends the rise and the next fall back to back at
        // start + bounce.
        sleep_until(add_ms(start, bounce));
        if (send_edge(hwdir, RISE_EDGE) != 0 || send_edge(hwdir, FALL_EDGE) != 0) {
            return 1;
        }
    }
    sleep_until(add_ms(start, press));
    return send_edge(hwdir, RISE_EDGE) == 0 ? 0 : 1;
}

// Polls cond every 20 ms while under limit_ms, then checks once more, so a condition that turns
// true near the limit is still seen.
bool wait_for(const std::function<bool()>& cond, int limit_ms) {
    for (int waited = 0; waited < limit_ms; waited += 20) {
        if (cond()) {
            return true;
        }
        usleep(20 * 1000);
    }
    return cond();
}

// The DHCP server's files in the board's hardware folder (absolute paths).
struct DhcpdFiles {
    std::string conf;
    std::string leases;
    std::string pid;
};

// The server's files live in DIR/lan, a folder the board cannot write (the server and
// this command write them as the host's root; links the board planted in its hardware
// folder must not steer those writes).
int dhcpd_files(const std::string& dir, DhcpdFiles& files) {
    std::array<char, PATH_MAX> real{};
    // Links in dir are resolved here, so the lan path below is absolute.
    if (realpath(dir.c_str(), real.data()) == nullptr) {
        std::fprintf(stderr, "boardsim: %s: %s\n", dir.c_str(), std::strerror(errno));
        return -1;
    }
    const std::string lan = std::string(real.data()) + "/lan";
    // The configuration written below puts these paths after keywords on single lines, where
    // blanks split fields and '#' can start a comment.
    if (lan.find_first_of(" \t\n#") != std::string::npos) {
        std::fprintf(stderr, "boardsim: the DHCP server needs a board path without blanks: %s\n", lan.c_str());
        return -1;
    }
    struct stat st{};
    // lstat does not follow links, so an existing lan that is a link or a file is refused.
    if ((mkdir(lan.c_str(), 0755) != 0 && errno != EEXIST) || lstat(lan.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "boardsim: %s is not a folder\n", lan.c_str());
        return -1;
    }
    files = {lan + "/udhcpd.conf", lan + "/udhcpd.leases", lan + "/udhcpd.pid"};
    return 0;
}

// The server's settings; without dns the leases carry no name server option.
int write_dhcpd_conf(const DhcpdFiles& files, bool dns) {
    const std::string text = std::string("# DHCP server of the board's LAN (boardsim ctl DIR dhcp on)\n") +
                             "start 192.168.1.100\n"
                             "end 192.168.1.150\n"
                             "interface " + boardnet::LAN_IF + "\n"
                             "lease_file " + files.leases + "\n"
                             "pidfile " + files.pid + "\n"
                             "opt subnet 255.255.255.0\n"
                             "opt router 192.168.1.1\n" +
                             std::string(dns ? "opt dns 192.168.1.1 192.168.1.2\n" : "") +
                             "opt lease 3600\n";
    // "we" truncates the settings, while "ae" creates the lease file when it is missing and keeps
    // existing leases. The leases stream only makes sure the file exists.
    FilePtr conf(std::fopen(files.conf.c_str(), "we"));
    FilePtr leases(std::fopen(files.leases.c_str(), "ae"));
    if (!conf || !leases || std::fputs(text.c_str(), conf.get()) < 0 || std::fflush(conf.get()) != 0) {
        std::fprintf(stderr, "boardsim: cannot write %s: %s\n", files.conf.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

// Inside the LAN: stops the server named by its pid file (a pid of the LAN).
int stop_dhcpd_in_lan(const std::string& pid_file) {
    FilePtr fp(std::fopen(pid_file.c_str(), "re"));
    long pid = 0;
    // A missing or unreadable pid file counts as no server. Pids of 0 or 1, negative pids and
    // values beyond the pid_t range are never signalled.
    if (!fp || std::fscanf(fp.get(), "%ld", &pid) != 1 || pid <= 1 || pid > INT_MAX) {
        return 0;  // not running
    }
    const auto p = static_cast<pid_t>(pid);
    if (kill(p, SIGTERM) != 0) {
        return 0;
    }
    // kill with signal 0 fails once the process is gone. A server still alive after 3000 ms gives
    // 1.
    return wait_for([p] { return kill(p, 0) != 0; }, DHCPD_STOP_WAIT_MS) ? 0 : 1;
}

int ctl_dhcp(const std::string& dir, const std::vector<std::string>& args) {
    const bool noDns = args.size() == 2 && args[1] == "--no-dns";
    // The accepted forms are "on", "off" and "on --no-dns".
    if ((args[0] != "on" && args[0] != "off") || (args.size() == 2 && (args[0] != "on" || !noDns))) {
        std::fprintf(stderr, "boardsim: usage: boardsim ctl DIR dhcp on [--no-dns]|off\n");
        return 2;
    }
    DhcpdFiles files;
    if (dhcpd_files(dir, files) != 0) {
        return 1;
    }
    const std::string pid_file = files.pid;
    // Any running server is stopped first, for on as well as off, so "on" restarts it with fresh
    // settings.
    if (sandbox::sandbox_lan_run(dir, [&pid_file] { return stop_dhcpd_in_lan(pid_file); }) != 0) {
        std::fprintf(stderr, "boardsim: the DHCP server did not stop\n");
        return 1;
    }
    // The old pid file is removed so that the start check below only sees the file written by the
    // new server.
    unlink(files.pid.c_str());
    if (args[0] == "off") {
        return 0;
    }
    if (write_dhcpd_conf(files, !noDns) != 0) {
        return 1;
    }
    const std::string conf = files.conf;
    // udhcpd runs through busybox inside the LAN. The start counts only when its pid file appears
    // within 3000 ms.
    if (sandbox::sandbox_lan_run(dir, [&conf] { return sandbox::sandbox_exec_argv({"busybox", "udhcpd", conf}); }) !=
            0 ||
        !wait_for([&pid_file] { return access(pid_file.c_str(), F_OK) == 0; }, DHCPD_START_WAIT_MS)) {
        std::fprintf(stderr, "boardsim: the DHCP server did not start\n");
        return 1;
    }
    return 0;
}

int ctl_link(const std::string& dir, const std::vector<std::string>& args) {
    if (args[0] != "up" && args[0] != "down") {
        std::fprintf(stderr, "boardsim: usage: boardsim ctl DIR link up|down\n");
        return 2;
    }
    const bool up = args[0] == "up";
    const int rc = sandbox::sandbox_lan_run(dir, [up] {
        // The link is switched from inside the LAN's side. On failure, errno is reported from
        // there and the exit status becomes 1.
        const int set = up ? boardnet::net_link_up(boardnet::LAN_IF) : boardnet::net_link_down(boardnet::LAN_IF);
        if (set != 0) {
            std::fprintf(stderr, "boardsim: link %s of %s failed: %s\n", up ? "up" : "down", boardnet::LAN_IF,
                         std::strerror(errno));
            return 1;
        }
        return 0;
    });
    return rc == 0 ? 0 : 1;
}

int ctl_lan(const std::string& dir, const std::vector<std::string>& args) {
    if (args[0] != "--") {
        std::fprintf(stderr, "boardsim: usage: boardsim ctl DIR lan -- CMD [ARGS...]\n");
        return 2;
    }
    // Everything after "--" is passed unchanged. The table's minimum of 2 guarantees at least CMD,
    // and the LAN run's result is returned as the exit status.
    const std::vector<std::string> argv(args.begin() + 1, args.end());
    return sandbox::sandbox_lan_run(dir, [&argv] { return sandbox::sandbox_exec_argv(argv); });
}

// Chip faults while the board runs: Q CS JSON, the members of a board.json fault entry.
int ctl_fault(const std::string& dir, const std::vector<std::string>& args) {
    long qspi = 0;
    long cs = 0;
    // parse_ms is reused for the ranges: channel 0..11 and chip select 0..3. The JSON text is
    // handed to the model unparsed.
    if (!parse_ms(args[0], 11, qspi) || !parse_ms(args[1], 3, cs)) {
        std::fprintf(stderr, "boardsim: fault: channel 0..11 and chip select 0..3\n");
        return 2;
    }
    if (hwmodel::model_set_chip_fault(hw_dir(dir), static_cast<int>(qspi), static_cast<int>(cs), args[2]) != 0) {
        std::fprintf(stderr, "boardsim: fault: the model refused '%.200s'\n", args[2].c_str());
        return 1;
    }
    return 0;
}

int ctl_board_ver(const std::string& dir, const std::vector<std::string>& args) {
    if (args[0] != "0" && args[0] != "1") {
        std::fprintf(stderr, "boardsim: board-ver: 0 or 1\n");
        return 2;
    }
    return hwmodel::model_set_board_ver(hw_dir(dir), args[0] == "1" ? 1 : 0) == 0 ? 0 : 1;
}

// irq-fail Q CS: the driver reports that the interrupt line of chip (Q, CS) fails (CS 4:
// the whole channel). Values outside the board are sent as given: the daemon must refuse them.
int ctl_irq_fail(const std::string& dir, const std::vector<std::string>& args) {
    constexpr long FIELD_MAX = 99;
    long qspi = 0;
    long cs = 0;
    if (!parse_ms(args[0], FIELD_MAX, qspi) || !parse_ms(args[1], FIELD_MAX, cs)) {
        std::fprintf(stderr, "boardsim: usage: boardsim ctl DIR irq-fail Q CS (whole numbers up to %ld)\n", FIELD_MAX);
        return 2;
    }
    // Only the message type and the two ids are set before the whole structure is sent.
    AXI_ANSWER_MSG_S msg;
    msg.u8Type = AXI_MSG_IRQ_FAIL;
    msg.s32QspiId = static_cast<int32_t>(qspi);
    msg.s32QspiCs = static_cast<int32_t>(cs);
    if (hwmodel::model_netlink_send(hw_dir(dir), NETLINK_AXI_RESULT, NETLINK_AXI_RESULT_PORT, &msg, sizeof(msg)) != 0) {
        std::fprintf(stderr, "boardsim: nobody listens for results on the board (is veko running?)\n");
        return 1;
    }
    return 0;
}

// The order of the entries sets the order of the usage lines. The counts exclude the name, so
// lan's 2..256 means "--" plus at least one word.
constexpr std::array<SubCommand, 8> SUB_COMMANDS = {{
    {"status", "status            the whole hardware state as JSON", 0, 0, ctl_status},
    {"button", "button MS [--bounce MS]  press the network button for MS milliseconds", 1, 3, ctl_button},
    {"dhcp", "dhcp on [--no-dns]|off  the DHCP server on the board's LAN (--no-dns: leases name no DNS server)",
     1, 2, ctl_dhcp},
    {"link", "link up|down      switch the link of the board's eth0 from the LAN side", 1, 1, ctl_link},
    {"lan", "lan -- CMD...     run CMD on the LAN host (192.168.1.1)", 2, 256, ctl_lan},
    {"fault", "fault Q CS JSON   replace the faults of chip (Q, CS); '{}' clears them", 3, 3, ctl_fault},
    {"board-ver", "board-ver 0|1     the chips' register set: 0 older chips, 1 current", 1, 1, ctl_board_ver},
    {"irq-fail", "irq-fail Q CS     the driver reports a failing interrupt line (CS 4: whole channel)", 2, 2,
     ctl_irq_fail},
}};

}  // namespace

void ctl_usage(FILE* out) {
    for (const SubCommand& sub : SUB_COMMANDS) {
        std::fprintf(out, "  boardsim ctl DIR %.*s\n", static_cast<int>(sub.usage.size()), sub.usage.data());
    }
}

int ctl_main(const std::string& dir, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "boardsim: ctl needs a sub-command\n");
        return 2;
    }
    // Names are matched exactly, and the first match decides. A wrong argument count prints that
    // entry's usage, and usage errors give exit status 2.
    for (const SubCommand& sub : SUB_COMMANDS) {
        if (args[0] != sub.name) {
            continue;
        }
        const size_t n = args.size() - 1;
        if (n < sub.min_args || n > sub.max_args) {
            std::fprintf(stderr, "boardsim: usage: boardsim ctl DIR %.*s\n", static_cast<int>(sub.usage.size()),
                         sub.usage.data());
            return 2;
        }
        return sub.run(dir, std::vector<std::string>(args.begin() + 1, args.end()));
    }
    // The unknown name is cut to 40 characters in the message.
    std::fprintf(stderr, "boardsim: unknown ctl sub-command \"%.40s\"\n", args[0].c_str());
    return 2;
}

}  // namespace boardctl
