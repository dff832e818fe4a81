// The board's init: process 1 of a booted board. It starts the board's programs (one
// command, or the start-up list), reaps orphans, and ends or reboots the board.
#pragma once

#include <csignal>
#include <string>
#include <vector>

namespace boardinit {

// Name of the init process (its comm), checked by the board tools and the host commands
// before they signal it.
constexpr const char* INIT_NAME = "boardsim-init";
// Sent to init by the reboot tool; SIGTERM, SIGINT and SIGHUP stop the board.
constexpr int REBOOT_SIGNAL = SIGUSR1;
// The start-up list inside the board.
constexpr const char* STARTUP_LIST = "/etc/boardsim/startup";
// Supervised programs are restarted this long after they exit.
constexpr int RESTART_DELAY_MS = 2000;
// Grace time between SIGTERM and SIGKILL when the board goes down.
constexpr int SHUTDOWN_GRACE_MS = 2000;

struct InitEnd {
    int status = 0;       // exit status of the command (128 + signal when killed)
    bool reboot = false;  // a reboot was asked for
};

// Blocks and catches the signals init waits for; call before starting any program.
// 0 / -1.
int init_signals();

// Runs argv as the board's only program, then takes the board down.
InitEnd init_run(const std::vector<std::string>& argv);

// Runs the start-up list, supervising every program, until a stop or reboot request.
// Program names without '/' are looked up in program_dir.
InitEnd init_boot(const std::string& program_dir);

// Parses a start-up list text: one program per line, '#' comments, blank lines skipped.
// Lines that are too long or have too many words are reported and skipped.
std::vector<std::vector<std::string>> init_parse_startup(const std::string& text);

}  // namespace boardinit
