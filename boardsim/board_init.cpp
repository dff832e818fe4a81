// Process 1 of a board: starts programs, reaps every orphan, takes the board down.
// Signals are blocked and taken with sigtimedwait in the main loop; the handlers
// installed for them do nothing (a pid-namespace init only receives caught signals).
#include "board_init.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "owners.h"

namespace boardinit {
namespace {

// Limits enforced by init_parse_startup and read_list: at most 8 programs are kept, a line longer
// than 256 characters or with more than 16 words is refused, and the list text stays within 4096
// bytes.
constexpr size_t MAX_PROGRAMS = 8;
constexpr size_t MAX_WORDS = 16;
constexpr size_t MAX_LINE = 256;
constexpr size_t MAX_LIST_BYTES = 4096;
// Opened again for each log line and each program start, with O_CREAT, so a removed log is
// recreated; when the open fails, lines go to stderr only and a program keeps init's output.
constexpr const char* CONSOLE_LOG = "/tmp/log/console.log";

// The same set is caught and blocked in init, waited for by wait_signal, and reset to default in
// each child.
constexpr std::array<int, 5> INIT_SIGNALS = {SIGCHLD, SIGTERM, SIGINT, SIGHUP, REBOOT_SIGNAL};

struct Program {
    std::vector<std::string> argv;
    pid_t pid = 0;
    // A fresh Program has pid 0 and restart_at_ms 0, which start_due treats as due now, so every
    // listed program starts on the first turn.
    int64_t restart_at_ms = 0;  // 0: not waiting for a restart
};

// A real handler rather than SIG_IGN: an ignored SIGCHLD would let the kernel reap children
// itself, and waitpid could not report their statuses.
void ignore_signal(int) {}

sigset_t init_sigset() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : INIT_SIGNALS) {
        sigaddset(&set, sig);
    }
    return set;
}

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Monotonic, so clock changes inside the board do not move restart times or the grace
    // deadline; 5 s and 250000000 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int exit_status(int wstatus) {
    // Shell convention: killed by SIGKILL (9) gives 137, while exit(3) gives 3.
    if (WIFSIGNALED(wstatus)) {
        return 128 + WTERMSIG(wstatus);
    }
    return WEXITSTATUS(wstatus);
}

// Waits for one of init's signals at most timeout_ms (-1: forever); returns the signal
// or 0 on time-out.
int wait_signal(int timeout_ms) {
    const sigset_t set = init_sigset();
    siginfo_t info{};
    int sig = 0;
    if (timeout_ms < 0) {
        sig = sigwaitinfo(&set, &info);
    } else {
        // For example, 2500 ms becomes {2 s, 500000000 ns}.
        timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000};
        sig = sigtimedwait(&set, &info, &ts);
    }
    // Errors such as EINTR and EAGAIN on time-out all become 0, so callers just loop again.
    return sig < 0 ? 0 : sig;
}

// Forks and execs argv with the default signal state; output to out_fd when >= 0.
pid_t start_program(const std::vector<std::string>& argv, int out_fd) {
    // The argument array is built before fork, so the child only resets signals, redirects and
    // execs.
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    sigset_t none;
    sigemptyset(&none);
    // The blocked mask survives exec; without clearing it, a program would start with SIGTERM
    // blocked and ignore the take-down's SIGTERM.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : INIT_SIGNALS) {
        signal(sig, SIG_DFL);
    }
    if (out_fd >= 0) {
        // Only redirected (supervised) programs lose stdin; init_run passes -1, so its command
        // keeps init's terminal.
        const int null_fd = open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            dup2(null_fd, STDIN_FILENO);
        }
        // dup2 copies do not carry O_CLOEXEC, so the console log stays open across exec as stdout
        // and stderr.
        dup2(out_fd, STDOUT_FILENO);
        dup2(out_fd, STDERR_FILENO);
    }
    execvp(args[0], args.data());
    // After redirection this message lands in the console log; 127 is the shell's "cannot run"
    // status.
    std::fprintf(stderr, "boardsim: cannot run %s: %s\n", args[0], std::strerror(errno));
    _exit(127);
}

// Board-wide log line: on init's stderr and in the console log.
void board_log(const char* text) {
    std::fputs(text, stderr);
    UniqueFd fd(open(CONSOLE_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (fd) {
        const ssize_t rc = write(fd.get(), text, std::strlen(text));
        (void)rc;
    }
}

// Reaps every finished child; records the status of `watched` when it is among them.
// Returns false when init has no children left.
bool reap(pid_t watched, std::optional<int>& watched_status, std::vector<Program>* programs) {
    // One SIGCHLD can stand for several exits, so this loops until nothing is left to reap now (0)
    // or no child exists (ECHILD).
    for (;;) {
        int wstatus = 0;
        const pid_t pid = waitpid(-1, &wstatus, WNOHANG);
        if (pid == 0) {
            return true;
        }
        if (pid < 0) {
            // Errors other than ECHILD count as "children left".
            return errno != ECHILD;
        }
        if (pid == watched) {
            watched_status = exit_status(wstatus);
        }
        if (programs == nullptr) {
            continue;
        }
        for (Program& prog : *programs) {
            if (prog.pid == pid) {
                prog.pid = 0;
                // For example, a program ending at 10000 ms is due again at 12000 ms, and
                // next_timeout_ms wakes init then.
                prog.restart_at_ms = now_ms() + RESTART_DELAY_MS;
                std::array<char, 256> line{};
                std::snprintf(line.data(), line.size(),
                              "boardsim: %s ended (status %d), restart in %d ms\n",
                              prog.argv[0].c_str(), exit_status(wstatus), RESTART_DELAY_MS);
                board_log(line.data());
            }
        }
    }
}

// SIGTERM to every process of the board, SIGKILL after the grace time, all reaped.
void take_down(pid_t watched, std::optional<int>& watched_status) {
    // From a PID namespace's init, kill(-1) reaches every other process of the board but not init
    // itself.
    kill(-1, SIGTERM);
    const int64_t deadline = now_ms() + SHUTDOWN_GRACE_MS;
    while (reap(watched, watched_status, nullptr)) {
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            break;
        }
        // Waits at most 100 ms per turn, so the deadline is rechecked even when no SIGCHLD
        // arrives; a 2000 ms grace time gives about 20 turns.
        wait_signal(static_cast<int>(std::min<int64_t>(left, 100)));
    }
    kill(-1, SIGKILL);
    // Blocking waits until ECHILD; EINTR is retried, so every child is reaped before init returns.
    for (;;) {
        int wstatus = 0;
        const pid_t pid = waitpid(-1, &wstatus, 0);
        if (pid < 0 && errno != EINTR) {
            break;
        }
        if (pid == watched) {
            watched_status = exit_status(wstatus);
        }
    }
}

void start_due(std::vector<Program>& programs, const std::string& program_dir) {
    const int64_t now = now_ms();
    for (Program& prog : programs) {
        if (prog.pid != 0 || prog.restart_at_ms > now) {
            continue;
        }
        std::vector<std::string> argv = prog.argv;
        // Only the copy is rewritten, so prog.argv keeps the bare name; "ping" becomes program_dir
        // + "/ping".
        if (argv[0].find('/') == std::string::npos) {
            argv[0] = program_dir + "/" + argv[0];
        }
        UniqueFd out(open(CONSOLE_LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
        prog.pid = start_program(argv, out ? out.get() : -1);
        prog.restart_at_ms = 0;
        std::array<char, 256> line{};
        // A failed fork is retried after the restart delay, like an exit.
        if (prog.pid < 0) {
            prog.pid = 0;
            prog.restart_at_ms = now + RESTART_DELAY_MS;
            std::snprintf(line.data(), line.size(), "boardsim: cannot fork %s: %s\n",
                          argv[0].c_str(), std::strerror(errno));
        } else {
            std::snprintf(line.data(), line.size(), "boardsim: started %s (pid %d)\n",
                          argv[0].c_str(), static_cast<int>(prog.pid));
        }
        board_log(line.data());
    }
}

int next_timeout_ms(const std::vector<Program>& programs) {
    int64_t next = -1;
    for (const Program& prog : programs) {
        // Picks the earliest pending restart; running programs and programs never started
        // (restart_at_ms 0) are skipped.
        if (prog.pid == 0 && prog.restart_at_ms > 0 && (next < 0 || prog.restart_at_ms < next)) {
            next = prog.restart_at_ms;
        }
    }
    // Restarts due at 11500 and 12000 ms with now at 11000 give 500; an overdue one gives 0; none
    // gives -1, so init waits for a signal indefinitely.
    return next < 0 ? -1 : static_cast<int>(std::max<int64_t>(0, next - now_ms()));
}

std::string read_list(const char* path) {
    std::string text;
    FilePtr fp(std::fopen(path, "re"));
    if (!fp) {
        std::fprintf(stderr, "boardsim: no start-up list %s: %s\n", path, std::strerror(errno));
        return text;
    }
    std::array<char, 512> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), fp.get())) > 0) {
        // Checked before appending, so the whole chunk that would cross the limit is dropped: with
        // 3800 bytes read and n = 512, 3800 bytes are kept, possibly ending mid-line.
        if (text.size() + n > MAX_LIST_BYTES) {
            std::fprintf(stderr, "boardsim: start-up list %s longer than %zu bytes, rest ignored\n",
                         path, MAX_LIST_BYTES);
            break;
        }
        text.append(buf.data(), n);
    }
    return text;
}

}  // namespace

int init_signals() {
    prctl(PR_SET_NAME, INIT_NAME);
    const sigset_t set = init_sigset();
    struct sigaction act{};
    act.sa_handler = ignore_signal;
    sigemptyset(&act.sa_mask);
    for (int sig : INIT_SIGNALS) {
        if (sigaction(sig, &act, nullptr) != 0) {
            return -1;
        }
    }
    // Blocked only after every handler is installed; must happen before any child exists, so no
    // SIGCHLD is missed between fork and the wait.
    return sigprocmask(SIG_BLOCK, &set, nullptr);
}

std::vector<std::vector<std::string>> init_parse_startup(const std::string& text) {
    std::vector<std::vector<std::string>> list;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(pos, end - pos);
        // A last line without a newline ends at the text's end.
        pos = end + 1;
        std::vector<std::string> words;
        size_t i = 0;
        // '#' ends the line even inside a word: "prog#x" yields the single word "prog".
        while (i < line.size() && line[i] != '#') {
            const size_t start = line.find_first_not_of(" \t\r", i);
            if (start == std::string::npos || line[start] == '#') {
                break;
            }
            i = line.find_first_of(" \t\r#", start);
            if (i == std::string::npos) {
                i = line.size();
            }
            words.push_back(line.substr(start, i - start));
        }
        if (words.empty()) {
            continue;
        }
        // Checked after splitting, so blank and comment lines never count; MAX_LINE covers the raw
        // line, comment included. Once 8 programs are listed, each further line is refused with
        // its own message.
        if (line.size() > MAX_LINE || words.size() > MAX_WORDS || list.size() >= MAX_PROGRAMS) {
            std::fprintf(stderr, "boardsim: start-up line \"%.40s\" refused (too long or too many)\n",
                         line.c_str());
            continue;
        }
        list.push_back(std::move(words));
    }
    return list;
}

InitEnd init_run(const std::vector<std::string>& argv) {
    InitEnd end;
    std::optional<int> status;
    const pid_t pid = start_program(argv, -1);
    if (pid < 0) {
        std::fprintf(stderr, "boardsim: cannot fork: %s\n", std::strerror(errno));
        end.status = 127;
        return end;
    }
    // Loops until the command's status is recorded; a reboot signal or any stop signal ends it
    // earlier.
    while (!status) {
        const int sig = wait_signal(-1);
        if (sig == SIGCHLD) {
            reap(pid, status, nullptr);
        } else if (sig == REBOOT_SIGNAL) {
            end.reboot = true;
            break;
        } else if (sig != 0) {
            break;
        }
    }
    // Also runs after a normal exit, to end any orphans the command left behind.
    take_down(pid, status);
    // 137 when the command was never reaped.
    end.status = status.value_or(128 + SIGKILL);
    return end;
}

InitEnd init_boot(const std::string& program_dir) {
    std::vector<Program> programs;
    // A missing or empty list gives no programs; init then only reaps orphans until a stop or
    // reboot signal.
    for (auto& argv : init_parse_startup(read_list(STARTUP_LIST))) {
        Program prog;
        prog.argv = std::move(argv);
        programs.push_back(std::move(prog));
    }
    InitEnd end;
    std::optional<int> none;
    for (;;) {
        start_due(programs, program_dir);
        const int sig = wait_signal(next_timeout_ms(programs));
        if (sig == SIGCHLD) {
            // Watched pid 0 never matches a reaped child, so `none` stays empty.
            reap(0, none, &programs);
        } else if (sig == REBOOT_SIGNAL) {
            end.reboot = true;
            break;
        } else if (sig != 0) {
            break;
        }
    }
    board_log(end.reboot ? "boardsim: board rebooting\n" : "boardsim: board stopping\n");
    take_down(0, none);
    return end;
}

}  // namespace boardinit
