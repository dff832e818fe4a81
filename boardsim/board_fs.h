// The board's file system, made inside the board's own mount namespace: a root of its
// own entered with pivot_root (the host's root detached), the host's system folders
// read-only, its own /tmp, /run, /var, /root, /home and a minimal /dev, fresh /proc and
// /sys (read-only), /etc as an overlay of the board's rootfs over the host's, the flash
// folder at /mnt, the hardware folder and the board tools under /run/boardsim, and
// read-only shares of host paths.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace boardfs {

// Paths inside a board.
constexpr const char* BOARD_HW_DIR = "/run/boardsim/hw";
constexpr const char* BOARD_BIN_DIR = "/run/boardsim/bin";
constexpr const char* BOARD_HOSTNAME = "board";
// PATH inside the board: its tools, then the host's system folders.
constexpr const char* BOARD_PATH =
    "/run/boardsim/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Host paths the board is made from.
struct BoardPaths {
    std::string dir;                  // the board folder (flash/, hw/, rootfs/etc/)
    std::string exe;                  // the boardsim binary (the board tools)
    std::vector<std::string> shares;  // host paths shown read-only at the same path
};

// Checks that everything the board binds can be opened and that the board's boot
// environment configuration names only files of its hardware folder. 0 / -1 (message
// on stderr).
int fs_check(const BoardPaths& paths);

// Makes the board's file system and host name and enters its root; the caller is alone
// in fresh mount, PID and UTS namespaces. Every step is checked. On return the working
// folder is the board's "/" and no path leads to the host's root. 0 / -1 (message
// naming the failed step).
int fs_setup(const BoardPaths& paths);

// Checks, inside the board, that the process's root is a board's root (a tmpfs holding
// the hardware folder) and not the host's (host_dev, host_ino: what stat("/") gave on
// the host). 0 / -1 (message on stderr).
int fs_check_board_root(dev_t host_dev, ino_t host_ino);

// Reports a failed set-up step with errno; returns -1.
int fs_step_failed(const char* step, const std::string& detail = "");

}  // namespace boardfs
