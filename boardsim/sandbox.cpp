// The sandbox launcher. The launcher stays on the host; it holds the board's lock, starts
// the LAN holder (a process in the LAN network namespace), clones the board's init into
// fresh namespaces, wires the veth pair and then lets init make the board's file system,
// enter the board's root, bring its links up and lock itself in (board_jail) before it
// starts anything. Init and the LAN holder die with the launcher (parent-death signal),
// and with init the whole PID namespace, its mounts and its end of the veth pair go away.
#include "sandbox.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include "board_fs.h"
#include "board_init.h"
#include "board_jail.h"
#include "board_net.h"
#include "owners.h"

namespace sandbox {
namespace {

// Folders the board has its own of: a share may not cover them.
constexpr std::array<std::string_view, 12> FORBIDDEN_SHARES = {
    "/", "/etc", "/tmp", "/mnt", "/run", "/proc", "/sys", "/dev", "/var", "/root", "/home", "/run/boardsim"};
constexpr int STOP_WAIT_MS = 20000;

// What the launcher finds out on the host before any namespace is made.
struct HostSide {
    boardfs::BoardPaths paths;
    UniqueFd lock;  // DIR/hw opened and flock'ed for the life of the board
    std::string program_dir;  // folder of the boardsim binary
};

std::string hw_file(const std::string& dir, const char* name) { return dir + "/hw/" + name; }

// Writes "PID\n" to path through a temporary file. The board can write its hardware
// folder: a link it left there is removed, never followed.
int write_pid_file(const std::string& path, pid_t pid) {
    const std::string tmp = path + ".tmp";
    unlink(tmp.c_str());
    UniqueFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    const std::string text = std::to_string(pid) + "\n";
    if (!fd || write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "boardsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

pid_t read_pid_file(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::array<char, 24> buf{};
    if (!fd) {
        return -1;
    }
    const ssize_t n = read(fd.get(), buf.data(), buf.size() - 1);
    if (n <= 0) {
        return -1;
    }
    char* end = nullptr;
    const long value = std::strtol(buf.data(), &end, 10);
    if (end == buf.data() || (*end != '\n' && *end != '\0') || value <= 1 || value > INT_MAX) {
        return -1;
    }
    return static_cast<pid_t>(value);
}

// True when pid is alive and is a process called name.
bool process_named(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/comm";
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::array<char, 32> buf{};
    if (!fd || read(fd.get(), buf.data(), buf.size() - 1) <= 0) {
        return false;
    }
    buf[std::strcspn(buf.data(), "\n")] = '\0';
    return std::strcmp(buf.data(), name) == 0;
}

int exit_status(int wstatus) {
    return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
}

int wait_child(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return exit_status(wstatus);
}

// The board sees BOARD_SIM and its tools first on PATH.
void set_board_env() {
    setenv("PATH", boardfs::BOARD_PATH, 1);
    setenv("BOARD_SIM", boardfs::BOARD_HW_DIR, 1);
}

int open_host_side(const BoardOptions& opts, HostSide& host) {
    host.paths.dir = opts.dir;
    host.paths.shares = opts.shares;
    const std::string hwdir = opts.dir + "/hw";
    host.lock.reset(open(hwdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!host.lock) {
        std::fprintf(stderr, "boardsim: board not started: board hardware folder %s: %s\n", hwdir.c_str(),
                     std::strerror(errno));
        return -1;
    }
    if (flock(host.lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "boardsim: board not started: board %s is already running\n", opts.dir.c_str());
        return -1;
    }
    std::array<char, PATH_MAX> buf{};
    const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) {
        std::fprintf(stderr, "boardsim: board not started: cannot find the boardsim binary\n");
        return -1;
    }
    host.paths.exe.assign(buf.data(), static_cast<size_t>(n));
    host.program_dir = host.paths.exe.substr(0, host.paths.exe.rfind('/'));
    // The board checks again inside; here for an early and clear message.
    return boardjail::jail_check_std_fds() == 0 ? boardfs::fs_check(host.paths) : -1;
}

// ---- inside the board (init, before anything runs) ----

int setup_board(const HostSide& host) {
    if (boardfs::fs_setup(host.paths) != 0) {
        return -1;
    }
    if (boardnet::net_link_up("lo") != 0) {
        return boardfs::fs_step_failed("link up", "lo");
    }
    if (boardnet::net_link_up(boardnet::BOARD_IF) != 0) {
        return boardfs::fs_step_failed("link up", boardnet::BOARD_IF);
    }
    set_board_env();
    return boardjail::jail_lock();
}

// Body of the board's init (process 1 of the new PID namespace); never returns.
[[noreturn]] void init_main(const HostSide& host, const BoardOptions& opts, bool boot, int go_fd, int status_fd) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Init holds nothing of the launcher's but its two pipes: a board process could
    // reach any other descriptor (the board folder's lock is a host folder) through
    // /proc/1/fd.
    if (boardjail::jail_close_fds({go_fd, status_fd}) != 0) {
        _exit(EXIT_NOT_STARTED);
    }
    // At once: a stop request from the host is only delivered to an init that catches it.
    if (boardinit::init_signals() != 0) {
        boardfs::fs_step_failed("init signal set-up");
        _exit(EXIT_NOT_STARTED);
    }
    char go = 0;
    if (read(go_fd, &go, 1) != 1 || go != 'G') {
        _exit(EXIT_NOT_STARTED);  // the launcher gave up (or died) before the board was wired
    }
    if (setup_board(host) != 0) {
        _exit(EXIT_NOT_STARTED);
    }
    if (write(status_fd, "U", 1) != 1) {
        _exit(EXIT_NOT_STARTED);
    }
    const boardinit::InitEnd end = boot ? boardinit::init_boot(host.program_dir) : boardinit::init_run(opts.argv);
    if (end.reboot && write(status_fd, "R", 1) != 1) {
        _exit(EXIT_NOT_STARTED);
    }
    _exit(end.status);
}

// ---- on the host ----

struct Pipe {
    UniqueFd read_end;
    UniqueFd write_end;
    int open() {
        std::array<int, 2> fds{};
        if (pipe2(fds.data(), O_CLOEXEC) != 0) {
            return -1;
        }
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
        return 0;
    }
};

// Runs fn in a forked child that first joins the network namespace of process pid.
template <typename Fn>
int in_netns_of(pid_t pid, Fn fn) {
    UniqueFd ns(open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns) {
        return -1;
    }
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        _exit(setns(ns.get(), CLONE_NEWNET) == 0 && fn() == 0 ? 0 : 1);
    }
    return wait_child(child) == 0 ? 0 : -1;
}

pid_t clone_namespaces(uint64_t flags) {
    clone_args args{};
    args.flags = flags;
    args.exit_signal = SIGCHLD;
    return static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof(args)));
}

// Body of the LAN holder. Orphans of the LAN are reaped by ignoring SIGCHLD.
int lan_holder_main(int ready_fd) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return boardfs::fs_step_failed("LAN: making mounts private");
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return boardfs::fs_step_failed("LAN: mount of", "/proc");
    }
    if (boardnet::net_link_up("lo") != 0) {
        return boardfs::fs_step_failed("LAN link up", "lo");
    }
    signal(SIGCHLD, SIG_IGN);
    if (write(ready_fd, "L", 1) != 1) {
        return 1;
    }
    for (;;) {
        pause();
    }
}

class LanHolder {
public:
    ~LanHolder() { stop(); }

    // Starts the LAN holder: process 1 of the LAN's own network, PID and mount
    // namespaces (with its own /proc), so that the peers started in the LAN see only
    // each other and all die with the holder.
    int start(const std::string& dir) {
        Pipe ready;
        if (ready.open() != 0) {
            return boardfs::fs_step_failed("pipe for the LAN holder");
        }
        pid_ = clone_namespaces(CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWNS);
        if (pid_ < 0) {
            return boardfs::fs_step_failed("LAN namespaces (net, pid, mount)");
        }
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            prctl(PR_SET_NAME, LAN_HOLDER_NAME);
            _exit(lan_holder_main(ready.write_end.get()));
        }
        ready.write_end.reset();
        char ok = 0;
        if (read(ready.read_end.get(), &ok, 1) != 1 || ok != 'L') {
            std::fprintf(stderr, "boardsim: board not started: the LAN namespace failed\n");
            return -1;
        }
        pid_file_ = hw_file(dir, LAN_PID_FILE);
        return write_pid_file(pid_file_, pid_);
    }

    // The veth pair: LAN side here (with the LAN host's address), eth0 in the board.
    int wire(pid_t board_pid) const {
        const int rc = in_netns_of(pid_, [board_pid] {
            if (boardnet::net_link_delete(boardnet::LAN_IF) != 0) {
                return boardfs::fs_step_failed("removing the old", boardnet::LAN_IF);
            }
            if (boardnet::net_veth_create(boardnet::LAN_IF, boardnet::BOARD_IF, board_pid) != 0) {
                return boardfs::fs_step_failed("veth pair", boardnet::LAN_IF);
            }
            if (boardnet::net_set_ipv4(boardnet::LAN_IF, boardnet::LAN_ADDR, boardnet::LAN_MASK) != 0) {
                return boardfs::fs_step_failed("LAN address on", boardnet::LAN_IF);
            }
            if (boardnet::net_link_up(boardnet::LAN_IF) != 0) {
                return boardfs::fs_step_failed("link up", boardnet::LAN_IF);
            }
            return 0;
        });
        if (rc != 0) {
            std::fprintf(stderr, "boardsim: board not started: the board's network failed\n");
        }
        return rc;
    }

    pid_t pid() const { return pid_; }
    void forget() { pid_ = -1; }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_child(pid_);
            pid_ = -1;
        }
        if (!pid_file_.empty()) {
            unlink(pid_file_.c_str());
            pid_file_.clear();
        }
    }

private:
    pid_t pid_ = -1;
    std::string pid_file_;
};

struct BootResult {
    bool started = false;
    bool reboot = false;
    bool stop_asked = false;
    int status = EXIT_NOT_STARTED;
};

pid_t clone_board() {
    return clone_namespaces(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWNET);
}

// Launcher side of one boot: waits for init while forwarding stop requests.
void watch_board(pid_t init, int status_fd, int sig_fd, LanHolder& lan, const std::string& dir, BootResult& res) {
    const std::string pid_file = hw_file(dir, BOARD_PID_FILE);
    bool status_open = true;
    for (;;) {
        std::array<pollfd, 2> fds{{{sig_fd, POLLIN, 0}, {status_open ? status_fd : -1, POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            kill(init, SIGKILL);
        }
        if (fds[1].revents != 0) {
            char byte = 0;
            if (read(status_fd, &byte, 1) != 1) {
                status_open = false;
            } else if (byte == 'U') {
                res.started = true;
                write_pid_file(pid_file, init);
            } else if (byte == 'R') {
                res.reboot = true;
            }
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        signalfd_siginfo info{};
        if (read(sig_fd, &info, sizeof(info)) != sizeof(info)) {
            continue;
        }
        if (info.ssi_signo != SIGCHLD) {
            res.stop_asked = true;
            kill(init, SIGTERM);
            continue;
        }
        int wstatus = 0;
        if (lan.pid() > 0 && waitpid(lan.pid(), &wstatus, WNOHANG) == lan.pid()) {
            std::fprintf(stderr, "boardsim: the LAN holder ended; stopping the board\n");
            lan.forget();
            res.stop_asked = true;
            kill(init, SIGTERM);
        }
        if (waitpid(init, &wstatus, WNOHANG) == init) {
            res.status = exit_status(wstatus);
            break;
        }
    }
    // A reboot mark written just before init ended.
    char byte = 0;
    while (status_open && read(status_fd, &byte, 1) == 1) {
        res.reboot = res.reboot || byte == 'R';
    }
    unlink(pid_file.c_str());
}

BootResult boot_once(const HostSide& host, const BoardOptions& opts, bool boot, LanHolder& lan, int sig_fd) {
    BootResult res;
    Pipe go;
    Pipe status;
    if (go.open() != 0 || status.open() != 0) {
        boardfs::fs_step_failed("pipe for the board");
        return res;
    }
    const pid_t init = clone_board();
    if (init < 0) {
        boardfs::fs_step_failed("namespaces (mount, pid, ipc, uts, net)");
        return res;
    }
    if (init == 0) {
        go.write_end.reset();
        status.read_end.reset();
        init_main(host, opts, boot, go.read_end.get(), status.write_end.get());
    }
    go.read_end.reset();
    status.write_end.reset();
    if (lan.wire(init) != 0 || write(go.write_end.get(), "G", 1) != 1) {
        kill(init, SIGKILL);
        wait_child(init);
        return res;
    }
    go.write_end.reset();
    watch_board(init, status.read_end.get(), sig_fd, lan, host.paths.dir, res);
    return res;
}

int launch(const BoardOptions& opts, bool boot) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "boardsim: board not started: needs root (namespaces, mounts, veth)\n");
        return EXIT_NOT_STARTED;
    }
    HostSide host;
    if (open_host_side(opts, host) != 0) {
        return EXIT_NOT_STARTED;
    }
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&set, sig);
    }
    sigset_t old;
    if (sigprocmask(SIG_BLOCK, &set, &old) != 0) {
        return EXIT_NOT_STARTED;
    }
    UniqueFd sig_fd(signalfd(-1, &set, SFD_CLOEXEC));
    LanHolder lan;
    if (!sig_fd || lan.start(opts.dir) != 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return EXIT_NOT_STARTED;
    }
    int status = EXIT_NOT_STARTED;
    for (;;) {
        const BootResult res = boot_once(host, opts, boot, lan, sig_fd.get());
        if (!res.started) {
            break;
        }
        status = res.status;
        if (!boot || !res.reboot || res.stop_asked) {
            break;
        }
        std::fprintf(stderr, "boardsim: board %s rebooting\n", opts.dir.c_str());
    }
    lan.stop();
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return status;
}

volatile sig_atomic_t g_execChild = 0;

void forward_signal(int sig) {
    if (g_execChild > 0) {
        kill(static_cast<pid_t>(g_execChild), sig);
    }
}

struct Ns {
    const char* name;
    int type;
};
// The mount namespace last: after it, the host's /proc is out of sight.
constexpr std::array<Ns, 5> BOARD_NAMESPACES = {
    {{"ipc", CLONE_NEWIPC}, {"uts", CLONE_NEWUTS}, {"net", CLONE_NEWNET}, {"pid", CLONE_NEWPID}, {"mnt", CLONE_NEWNS}}};
constexpr std::array<Ns, 3> LAN_NAMESPACES = {{{"net", CLONE_NEWNET}, {"pid", CLONE_NEWPID}, {"mnt", CLONE_NEWNS}}};

// Runs argv (PATH search); returns only when it cannot be started.
int exec_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    std::fprintf(stderr, "boardsim: cannot run %s: %s\n", args[0], std::strerror(errno));
    return 127;
}

// Runs fn in a child that enters the namespaces of pid (a PID namespace only takes the
// children of who enters it, hence the second fork) and then settles in with settle
// (0, or -1 when fn must not run). The caller stays where it is. Returns fn's exit
// status, or EXIT_NOT_STARTED. Stop signals are passed on.
template <size_t N>
int run_in_namespaces(pid_t pid, const std::array<Ns, N>& list, const std::function<int()>& settle,
                      const std::function<int()>& fn) {
    std::array<UniqueFd, N> fds;
    for (size_t i = 0; i < N; ++i) {
        const std::string path = "/proc/" + std::to_string(pid) + "/ns/" + list[i].name;
        fds[i].reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fds[i]) {
            std::fprintf(stderr, "boardsim: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
            return EXIT_NOT_STARTED;
        }
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        signal(sig, forward_signal);
    }
    std::fflush(nullptr);
    const pid_t outer = fork();
    if (outer < 0) {
        std::fprintf(stderr, "boardsim: fork failed: %s\n", std::strerror(errno));
        return EXIT_NOT_STARTED;
    }
    if (outer == 0) {
        g_execChild = 0;
        for (size_t i = 0; i < N; ++i) {
            if (setns(fds[i].get(), list[i].type) != 0) {
                std::fprintf(stderr, "boardsim: cannot enter the %s namespace: %s\n", list[i].name,
                             std::strerror(errno));
                _exit(EXIT_NOT_STARTED);
            }
        }
        if (settle() != 0) {
            _exit(EXIT_NOT_STARTED);
        }
        const pid_t inner = fork();
        if (inner < 0) {
            _exit(EXIT_NOT_STARTED);
        }
        if (inner == 0) {
            const int status = fn();
            std::fflush(nullptr);
            _exit(status);
        }
        g_execChild = inner;
        _exit(wait_child(inner));
    }
    g_execChild = outer;
    const int status = wait_child(outer);
    g_execChild = 0;
    return status;
}

// Settles a process that has entered a board's namespaces into the board: the root of
// the board's init (root_fd, opened through /proc on the host), checked to be a board's
// root and not the host's, nothing of the host's held open, the board's environment and
// the board's confinement.
int enter_board_root(const UniqueFd& root_fd, const struct stat& host_root) {
    if (fchdir(root_fd.get()) != 0 || chroot(".") != 0 || chdir("/") != 0) {
        std::fprintf(stderr, "boardsim: cannot enter the board's root: %s\n", std::strerror(errno));
        return -1;
    }
    if (boardfs::fs_check_board_root(host_root.st_dev, host_root.st_ino) != 0 || boardjail::jail_close_fds({}) != 0) {
        return -1;
    }
    set_board_env();
    return boardjail::jail_lock();
}

}  // namespace

int sandbox_check_share(const std::string& path, std::string& canonical) {
    if (path.empty() || path[0] != '/' || path.size() >= PATH_MAX / 2) {
        std::fprintf(stderr, "boardsim: --share needs an absolute path: \"%.80s\"\n", path.c_str());
        return -1;
    }
    std::array<char, PATH_MAX> buf{};
    if (realpath(path.c_str(), buf.data()) == nullptr) {
        std::fprintf(stderr, "boardsim: --share %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    std::string given = path;
    while (given.size() > 1 && given.back() == '/') {
        given.pop_back();
    }
    for (std::string_view forbidden : FORBIDDEN_SHARES) {
        if (given == forbidden || forbidden == buf.data()) {
            std::fprintf(stderr, "boardsim: --share %s refused: the board has its own %s\n", path.c_str(),
                         buf.data());
            return -1;
        }
    }
    canonical = buf.data();
    return 0;
}

int sandbox_run(const BoardOptions& opts) { return launch(opts, false); }

int sandbox_boot(const BoardOptions& opts) { return launch(opts, true); }

pid_t sandbox_board_pid(const std::string& dir) {
    const pid_t pid = read_pid_file(hw_file(dir, BOARD_PID_FILE));
    return pid > 0 && process_named(pid, boardinit::INIT_NAME) ? pid : -1;
}

int sandbox_stop(const std::string& dir) {
    const pid_t pid = sandbox_board_pid(dir);
    if (pid < 0) {
        std::fprintf(stderr, "boardsim: board %s is not running\n", dir.c_str());
        return -1;
    }
    UniqueFd lock(open((dir + "/hw").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!lock || kill(pid, SIGTERM) != 0) {
        std::fprintf(stderr, "boardsim: cannot stop board %s: %s\n", dir.c_str(), std::strerror(errno));
        return -1;
    }
    // The launcher holds the lock until the LAN holder and init are gone.
    for (int waited = 0; waited < STOP_WAIT_MS; waited += 50) {
        if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return 0;
        }
        usleep(50 * 1000);
    }
    std::fprintf(stderr, "boardsim: board %s did not stop\n", dir.c_str());
    return -1;
}

int sandbox_exec(const std::string& dir, const std::vector<std::string>& argv) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "boardsim: exec needs root (setns)\n");
        return EXIT_NOT_STARTED;
    }
    const pid_t pid = sandbox_board_pid(dir);
    if (pid < 0) {
        std::fprintf(stderr, "boardsim: board %s is not running\n", dir.c_str());
        return EXIT_NOT_STARTED;
    }
    struct stat host_root{};
    const std::string root_path = "/proc/" + std::to_string(pid) + "/root";
    UniqueFd root_fd(open(root_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (boardjail::jail_check_std_fds() != 0 || stat("/", &host_root) != 0 || !root_fd) {
        std::fprintf(stderr, "boardsim: cannot enter board %s\n", dir.c_str());
        return EXIT_NOT_STARTED;
    }
    return run_in_namespaces(
        pid, BOARD_NAMESPACES, [&root_fd, &host_root] { return enter_board_root(root_fd, host_root); },
        [&argv] { return exec_argv(argv); });
}

pid_t sandbox_lan_pid(const std::string& dir) {
    const pid_t pid = read_pid_file(hw_file(dir, LAN_PID_FILE));
    return pid > 0 && process_named(pid, LAN_HOLDER_NAME) ? pid : -1;
}

int sandbox_lan_run(const std::string& dir, const std::function<int()>& fn) {
    if (geteuid() != 0) {
        std::fprintf(stderr, "boardsim: the LAN needs root (setns)\n");
        return EXIT_NOT_STARTED;
    }
    const pid_t pid = sandbox_lan_pid(dir);
    if (pid < 0) {
        std::fprintf(stderr, "boardsim: board %s is not running (no LAN)\n", dir.c_str());
        return EXIT_NOT_STARTED;
    }
    // The LAN host sees the host's files: its programs start where the caller is.
    std::array<char, PATH_MAX> cwd{};
    const bool have_cwd = getcwd(cwd.data(), cwd.size()) != nullptr;
    return run_in_namespaces(
        pid, LAN_NAMESPACES,
        [&cwd, have_cwd] { return chdir(have_cwd ? cwd.data() : "/") == 0 || chdir("/") == 0 ? 0 : -1; }, fn);
}

int sandbox_exec_argv(const std::vector<std::string>& argv) { return exec_argv(argv); }

}  // namespace sandbox
