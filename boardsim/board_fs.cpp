// The board's file system. Binds come from O_PATH descriptors opened inside the board's
// mount namespace before its first mount: the board folder, the boardsim binary and
// shared paths may live under the host's /tmp, /mnt or /run, which the board covers,
// and a bind source must be a mount of the caller's namespace (descriptors opened before
// the namespace was made do not qualify).
#include "board_fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "owners.h"

namespace boardfs {
namespace {

constexpr const char* ETC_RW_DIR = "/run/boardsim/etc";
constexpr const char* BUSYBOX = "/bin/busybox";

std::string fd_path(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

int open_path(const std::string& path, int flags, UniqueFd& fd, const char* what) {
    fd.reset(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "boardsim: board not started: %s %s: %s\n", what, path.c_str(),
                     std::strerror(errno));
        return -1;
    }
    return 0;
}

// What the board binds.
struct BoardFds {
    UniqueFd flash;
    UniqueFd hw;
    UniqueFd rootfs_etc;
    UniqueFd exe;
    std::vector<UniqueFd> shares;
};

int open_board_fds(const BoardPaths& paths, BoardFds& fds) {
    constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY;
    if (open_path(paths.dir + "/flash", DIR_FLAGS, fds.flash, "board flash folder") != 0 ||
        open_path(paths.dir + "/hw", DIR_FLAGS, fds.hw, "board hardware folder") != 0 ||
        open_path(paths.dir + "/rootfs/etc", DIR_FLAGS, fds.rootfs_etc, "board rootfs") != 0 ||
        open_path(paths.exe, O_PATH, fds.exe, "boardsim binary") != 0) {
        return -1;
    }
    for (const std::string& share : paths.shares) {
        UniqueFd fd;
        if (open_path(share, O_PATH, fd, "share") != 0) {
            return -1;
        }
        fds.shares.push_back(std::move(fd));
    }
    return 0;
}

int mount_fs(const char* type, const char* target, unsigned long flags, const char* options) {
    return mount(type, target, type, flags, options) == 0 ? 0 : fs_step_failed("mount", target);
}

int bind(const std::string& source, const std::string& target, bool read_only) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return fs_step_failed("bind mount on", target);
    }
    if (read_only) {
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_RDONLY;
        if (mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof(attr)) != 0) {
            return fs_step_failed("read-only remount of", target);
        }
    }
    return 0;
}

// mkdir -p; an existing directory is fine.
int make_dirs(const std::string& path, mode_t mode) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            return fs_step_failed("mkdir", part);
        }
    }
    return 0;
}

// A mount point for a share: the path exists already, or is made (a folder, or an empty
// file for a file) on the board's own file systems.
int share_mount_point(const std::string& path, const UniqueFd& source) {
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        return 0;
    }
    struct stat src{};
    if (fstat(source.get(), &src) != 0) {
        return fs_step_failed("stat share", path);
    }
    if (S_ISDIR(src.st_mode)) {
        return make_dirs(path, 0755);
    }
    if (make_dirs(path.substr(0, path.rfind('/')), 0755) != 0) {
        return -1;
    }
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    return fd ? 0 : fs_step_failed("create mount point", path);
}

int setup_etc(const BoardFds& fds) {
    const std::string upper = std::string(ETC_RW_DIR) + "/upper";
    const std::string work = std::string(ETC_RW_DIR) + "/work";
    if (make_dirs(upper, 0755) != 0 || make_dirs(work, 0755) != 0) {
        return -1;
    }
    const std::string options = "lowerdir=" + fd_path(fds.rootfs_etc) + ":/etc,upperdir=" + upper +
                                ",workdir=" + work;
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) {
        return fs_step_failed("overlay mount on", "/etc");
    }
    return 0;
}

int setup_tools(const BoardFds& fds) {
    const std::string bin = BOARD_BIN_DIR;
    const std::string exe = bin + "/boardsim";
    if (make_dirs(bin, 0755) != 0) {
        return -1;
    }
    UniqueFd fd(open(exe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755));
    if (!fd) {
        return fs_step_failed("create", exe);
    }
    if (bind(fd_path(fds.exe), exe, true) != 0) {
        return -1;
    }
    for (const char* tool : {"reboot", "flash_unlock"}) {
        const std::string link = bin + "/" + tool;
        if (symlink("boardsim", link.c_str()) != 0) {
            return fs_step_failed("symlink", link);
        }
    }
    // The board's DHCP client and killall are busybox's, as on the controller board
    // (busybox's killall ignores the client's options given after its name).
    for (const char* tool : {"udhcpc", "killall"}) {
        const std::string link = bin + "/" + tool;
        if (symlink(BUSYBOX, link.c_str()) != 0) {
            return fs_step_failed("symlink", link);
        }
    }
    return 0;
}

// Optional kernel file systems under /dev: made fresh when the host has the folder.
int setup_dev() {
    struct stat st{};
    if (stat("/dev/shm", &st) == 0 && mount_fs("tmpfs", "/dev/shm", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return -1;
    }
    if (stat("/dev/mqueue", &st) == 0 &&
        mount_fs("mqueue", "/dev/mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return -1;
    }
    return 0;
}
int setup_mounts(const BoardFds& fds, const BoardPaths& paths) {
    constexpr unsigned long KERNEL_FS = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (mount_fs("proc", "/proc", KERNEL_FS, nullptr) != 0 || mount_fs("sysfs", "/sys", KERNEL_FS, nullptr) != 0 ||
        mount_fs("tmpfs", "/run", MS_NOSUID | MS_NODEV, "mode=0755") != 0 || setup_etc(fds) != 0 ||
        mount_fs("tmpfs", "/tmp", MS_NOSUID | MS_NODEV, "mode=1777") != 0 ||
        mount_fs("tmpfs", "/mnt", MS_NOSUID | MS_NODEV, "mode=0755") != 0 || bind(fd_path(fds.flash), "/mnt", false) != 0 ||
        make_dirs(BOARD_HW_DIR, 0755) != 0 || bind(fd_path(fds.hw), BOARD_HW_DIR, false) != 0 ||
        make_dirs("/run/lock", 0755) != 0 || setup_tools(fds) != 0 || setup_dev() != 0) {
        return -1;
    }
    for (size_t i = 0; i < fds.shares.size(); ++i) {
        if (share_mount_point(paths.shares[i], fds.shares[i]) != 0 ||
            bind(fd_path(fds.shares[i]), paths.shares[i], true) != 0) {
            return -1;
        }
    }
    return 0;
}

// What the board's own start-up does before its programs run.
int setup_startup_files() {
    UniqueFd lock(open("/tmp/lock_file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!lock) {
        return fs_step_failed("create", "/tmp/lock_file");
    }
    return make_dirs("/tmp/log", 0755);
}

}  // namespace

int fs_step_failed(const char* step, const std::string& detail) {
    std::fprintf(stderr, "boardsim: board not started: %s%s%s failed: %s\n", step,
                 detail.empty() ? "" : " ", detail.c_str(), std::strerror(errno));
    return -1;
}

int fs_check(const BoardPaths& paths) {
    BoardFds fds;
    return open_board_fds(paths, fds);
}

int fs_setup(const BoardPaths& paths) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fs_step_failed("making mounts private");
    }
    BoardFds fds;
    if (open_board_fds(paths, fds) != 0) {
        return -1;
    }
    if (sethostname(BOARD_HOSTNAME, std::strlen(BOARD_HOSTNAME)) != 0) {
        return fs_step_failed("sethostname");
    }
    if (setup_mounts(fds, paths) != 0) {
        return -1;
    }
    return setup_startup_files();
}

}  // namespace boardfs
