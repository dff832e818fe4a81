// The board's sandbox: its own mount, PID, IPC, UTS and network namespaces, the board's
// file system laid over the host's, and eth0 on a veth pair to the board's LAN.
// Every isolation step is checked; when one fails the board does not start.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace sandbox {

// Files in the board's DIR/hw while the board is up.
constexpr const char* BOARD_PID_FILE = "board.pid";
constexpr const char* LAN_PID_FILE = "lan.pid";
// Name (comm) of the process that holds the board's LAN namespaces.
constexpr const char* LAN_HOLDER_NAME = "boardsim-lan";
// Exit status when the board could not be started (nothing ran).
constexpr int EXIT_NOT_STARTED = 125;
constexpr size_t MAX_SHARES = 16;

struct BoardOptions {
    std::string dir;                  // the board folder
    std::vector<std::string> shares;  // host paths, checked with sandbox_check_share
    std::vector<std::string> argv;    // run: the command
};

// Checks a --share path (absolute, existing, none of /, /etc, /tmp, /mnt, /run, /proc,
// /sys, /dev itself) and resolves it. 0 / -1 (message on stderr).
int sandbox_check_share(const std::string& path, std::string& canonical);

// Boots the board, runs opts.argv as its only program; returns the program's exit
// status (128 + signal when killed), or EXIT_NOT_STARTED.
int sandbox_run(const BoardOptions& opts);

// Boots the board with its start-up list and stays in the foreground until the board
// is stopped; a reboot inside boots it again. Returns 0, or EXIT_NOT_STARTED.
int sandbox_boot(const BoardOptions& opts);

// Stops a booted board and waits until all of it is gone. 0 / -1.
int sandbox_stop(const std::string& dir);

// Runs argv inside a booted board; returns its exit status, or EXIT_NOT_STARTED.
int sandbox_exec(const std::string& dir, const std::vector<std::string>& argv);

// Runs fn in a child inside the LAN of a running board (its network, PID and mount
// namespaces; host files stay visible). The child's exit status, or EXIT_NOT_STARTED.
int sandbox_lan_run(const std::string& dir, const std::function<int()>& fn);

// Host PID of a running board's LAN holder, or -1.
pid_t sandbox_lan_pid(const std::string& dir);

// Replaces the process with argv (PATH search); returns 127 when it cannot be started.
int sandbox_exec_argv(const std::vector<std::string>& argv);

// Host PID of a running board's init, or -1.
pid_t sandbox_board_pid(const std::string& dir);

}  // namespace sandbox
