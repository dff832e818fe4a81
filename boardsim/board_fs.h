// The board's file system, made inside the board's own mount namespace: fresh /proc,
// /sys, /run, /tmp, /dev/shm and /dev/mqueue, /etc as an overlay of the board's rootfs
// over the host's, the flash folder at /mnt, the hardware folder and the board tools
// under /run/boardsim, and read-only shares of host paths.
#pragma once

#include <string>
#include <vector>

namespace boardfs {

// Paths inside a board.
constexpr const char* BOARD_HW_DIR = "/run/boardsim/hw";
constexpr const char* BOARD_BIN_DIR = "/run/boardsim/bin";
constexpr const char* BOARD_HOSTNAME = "board";

// Host paths the board is made from.
struct BoardPaths {
    std::string dir;                  // the board folder (flash/, hw/, rootfs/etc/)
    std::string exe;                  // the boardsim binary (the board tools)
    std::vector<std::string> shares;  // host paths shown read-only at the same path
};

// Checks that everything the board binds can be opened. 0 / -1 (message on stderr).
int fs_check(const BoardPaths& paths);

// Makes the board's file system and host name; the caller is alone in fresh mount and
// UTS namespaces. Every step is checked. 0 / -1 (message naming the failed step).
int fs_setup(const BoardPaths& paths);

// Reports a failed set-up step with errno; returns -1.
int fs_step_failed(const char* step, const std::string& detail = "");

}  // namespace boardfs
