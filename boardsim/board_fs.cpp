// The board's file system. The board's root is a tmpfs filled while the host's root is
// still in sight, then entered with pivot_root, and the host's old root is detached:
// afterwards no path and no umount leads to a host folder. Host content reaches the
// board only through read-only binds (system folders, shares, the lower layer of /etc)
// and the board's own folders (flash, hardware) bound read-write.
//
// Binds come from O_PATH descriptors opened inside the board's mount namespace before
// its first mount: a bind source must be a mount of the caller's namespace (descriptors
// opened before the namespace was made do not qualify), and the board folder, the
// boardsim binary and shared paths may live under the host's /tmp, where the new root
// is built.
#include "board_fs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "owners.h"

namespace boardfs {
namespace {

// The host folder on which the board's root tmpfs is mounted while it is built (in the
// board's private mount namespace; any folder would do, /tmp always exists).
constexpr const char* STAGE = "/tmp";
constexpr const char* ETC_UPPER = "/run/boardsim/etc/upper";
constexpr const char* ETC_WORK = "/run/boardsim/etc/work";
constexpr const char* BUSYBOX = "/bin/busybox";
constexpr const char* FW_ENV_CONFIG = "fw_env.config";
constexpr size_t MAX_FW_ENV_CONFIG = 4096;
constexpr unsigned long KERNEL_FS = MS_NOSUID | MS_NODEV | MS_NOEXEC;
constexpr unsigned long OWN_FS_FLAGS = MS_NOSUID | MS_NODEV;

// Host system folders shown read-only. A symbolic link among them (a merged /usr) is
// copied as the same link. /usr must exist.
constexpr std::array<const char*, 7> SYSTEM_DIRS = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

struct OwnFs {
    const char* path;
    const char* type;
    unsigned long flags;
    const char* options;
};
// The board's own file systems, a folder before what is mounted inside it. /proc and
// /sys are read-only: their writable files are the host kernel's settings.
constexpr std::array<OwnFs, 10> OWN_FS = {{
    {"/proc", "proc", KERNEL_FS | MS_RDONLY, nullptr},
    {"/sys", "sysfs", KERNEL_FS | MS_RDONLY, nullptr},
    {"/run", "tmpfs", OWN_FS_FLAGS, "mode=0755"},
    {"/tmp", "tmpfs", OWN_FS_FLAGS, "mode=1777"},
    {"/var", "tmpfs", OWN_FS_FLAGS, "mode=0755"},
    {"/root", "tmpfs", OWN_FS_FLAGS, "mode=0700"},
    {"/home", "tmpfs", OWN_FS_FLAGS, "mode=0755"},
    {"/dev", "tmpfs", KERNEL_FS, "mode=0755"},
    {"/dev/shm", "tmpfs", OWN_FS_FLAGS, "mode=1777"},
    {"/dev/mqueue", "mqueue", KERNEL_FS, nullptr},
}};

// Folders (link == nullptr) and links made on the board's own file systems.
struct Node {
    const char* path;
    const char* link;
    mode_t mode;
};
constexpr std::array<Node, 14> OWN_NODES = {{
    {"/run/lock", nullptr, 0755},
    {BOARD_HW_DIR, nullptr, 0755},
    {BOARD_BIN_DIR, nullptr, 0755},
    {ETC_UPPER, nullptr, 0755},
    {ETC_WORK, nullptr, 0755},
    {"/var/run", "../run", 0},  // where udhcpc keeps its pid file
    {"/var/lock", "../run/lock", 0},
    {"/var/tmp", nullptr, 01777},
    {"/var/log", nullptr, 0755},
    {"/dev/fd", "/proc/self/fd", 0},
    {"/dev/stdin", "/proc/self/fd/0", 0},
    {"/dev/stdout", "/proc/self/fd/1", 0},
    {"/dev/stderr", "/proc/self/fd/2", 0},
    {"/dev/ptmx", "pts/ptmx", 0},
}};

// Device nodes of the host bound into the board's /dev (the board cannot make nodes).
constexpr std::array<const char*, 6> DEV_NODES = {"null", "zero", "full", "random", "urandom", "tty"};

// Programs the board relies on, looked up on the board's PATH once it is in its root.
constexpr std::array<const char*, 12> BOARD_TOOLS = {"sh",     "ip",           "umount",  "sync",
                                                     "rm",     "fw_printenv",  "fw_setenv", "reboot",
                                                     "flash_unlock", "udhcpc", "killall", "boardsim"};

std::string in_stage(std::string_view path) { return std::string(STAGE).append(path); }

std::string fd_path(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

int open_path(const std::string& path, int flags, UniqueFd& fd, const char* what) {
    fd.reset(open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        std::fprintf(stderr, "boardsim: board not started: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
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

// The boot environment configuration of the board's rootfs (never the host's) names
// only regular files of the board's hardware folder, which the board sees at
// BOARD_HW_DIR: fw_setenv must never write a host device or file.
int check_fw_env(const BoardFds& fds, const std::string& dir) {
    const std::string where = dir + "/rootfs/etc/" + FW_ENV_CONFIG;
    UniqueFd fd(openat(fds.rootfs_etc.get(), FW_ENV_CONFIG, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::array<char, MAX_FW_ENV_CONFIG + 1> buf{};
    const ssize_t n = fd ? read(fd.get(), buf.data(), buf.size()) : -1;
    if (n < 0 || static_cast<size_t>(n) > MAX_FW_ENV_CONFIG) {
        std::fprintf(stderr, "boardsim: board not started: boot environment configuration %s: %s\n", where.c_str(),
                     n < 0 ? std::strerror(errno) : "too long");
        return -1;
    }
    const std::string_view text(buf.data(), static_cast<size_t>(n));
    const std::string prefix = std::string(BOARD_HW_DIR) + "/";
    int devices = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        const size_t start = line.find_first_not_of(" \t\r");
        if (start == std::string_view::npos || line[start] == '#') {
            continue;
        }
        const std::string device(line.substr(start, line.find_first_of(" \t\r", start) - start));
        const std::string name = device.compare(0, prefix.size(), prefix) == 0 ? device.substr(prefix.size()) : "";
        struct stat st{};
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == ".." ||
            fstatat(fds.hw.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
            std::fprintf(stderr,
                         "boardsim: board not started: %s names \"%.100s\", not a file of the board's %s\n",
                         where.c_str(), device.c_str(), BOARD_HW_DIR);
            return -1;
        }
        ++devices;
    }
    if (devices == 0) {
        std::fprintf(stderr, "boardsim: board not started: %s names no boot environment\n", where.c_str());
        return -1;
    }
    return 0;
}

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
    return check_fw_env(fds, paths.dir);
}

int mount_fs(const char* type, const std::string& target, unsigned long flags, const char* options) {
    return mount(type, target.c_str(), type, flags, options) == 0 ? 0 : fs_step_failed("mount of", target);
}

int bind(const std::string& source, const std::string& target, bool read_only) {
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        return fs_step_failed("bind mount on", target);
    }
    if (read_only) {
        mount_attr attr{};
        attr.attr_set = MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV;
        if (mount_setattr(AT_FDCWD, target.c_str(), AT_RECURSIVE, &attr, sizeof(attr)) != 0) {
            return fs_step_failed("read-only remount of", target);
        }
    }
    return 0;
}

// mkdir -p; an existing folder is fine. The last folder gets mode (umask aside) when
// this call makes it.
int make_dirs(const std::string& path, mode_t mode) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') {
            continue;
        }
        const std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0) {
            if (errno != EEXIST) {
                return fs_step_failed("mkdir", part);
            }
        } else if (pos == path.size() && chmod(part.c_str(), mode) != 0) {
            return fs_step_failed("chmod", part);
        }
    }
    return 0;
}

int make_file(const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    return fd ? 0 : fs_step_failed("create", path);
}

// A mount point for a share in the new root: the path exists already, or is made (a
// folder, or an empty file for a file) on the board's own file systems.
int share_mount_point(const std::string& path, const UniqueFd& source) {
    struct stat st{};
    if (lstat(path.c_str(), &st) == 0) {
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
    return make_file(path);
}

// /usr, /bin, ... of the host, read-only.
int setup_system_dirs() {
    for (const char* dir : SYSTEM_DIRS) {
        struct stat st{};
        if (lstat(dir, &st) != 0) {
            if (errno == ENOENT && std::string_view(dir) != "/usr") {
                continue;
            }
            return fs_step_failed("host system folder", dir);
        }
        const std::string target = in_stage(dir);
        if (S_ISLNK(st.st_mode)) {
            std::array<char, 256> link{};
            const ssize_t n = readlink(dir, link.data(), link.size() - 1);
            if (n <= 0 || static_cast<size_t>(n) >= link.size() - 1 || symlink(link.data(), target.c_str()) != 0) {
                return fs_step_failed("link", target);
            }
            continue;
        }
        if (!S_ISDIR(st.st_mode) || make_dirs(target, 0755) != 0 || bind(dir, target, true) != 0) {
            return fs_step_failed("host system folder", dir);
        }
    }
    return 0;
}

int setup_own_fs() {
    for (const OwnFs& fs : OWN_FS) {
        const std::string target = in_stage(fs.path);
        if (make_dirs(target, 0755) != 0 || mount_fs(fs.type, target, fs.flags, fs.options) != 0) {
            return -1;
        }
    }
    for (const Node& node : OWN_NODES) {
        const std::string target = in_stage(node.path);
        if (node.link == nullptr ? make_dirs(target, node.mode) != 0 : symlink(node.link, target.c_str()) != 0) {
            return fs_step_failed("make", target);
        }
    }
    for (const char* name : DEV_NODES) {
        const std::string host = std::string("/dev/") + name;
        const std::string target = in_stage(host);
        struct stat st{};
        if (stat(host.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
            return fs_step_failed("host device node", host);
        }
        if (make_file(target) != 0 || mount(host.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return fs_step_failed("bind mount on", target);
        }
    }
    // A terminal of the board's own (for tools that want one).
    const std::string pts = in_stage("/dev/pts");
    if (make_dirs(pts, 0755) != 0 ||
        mount_fs("devpts", pts, MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") != 0) {
        return -1;
    }
    return 0;
}

// /etc: the board's rootfs over the host's /etc, both read-only, under a writable layer
// that lives as long as this boot.
int setup_etc(const BoardFds& fds) {
    const std::string options = "lowerdir=" + fd_path(fds.rootfs_etc) + ":/etc,upperdir=" + in_stage(ETC_UPPER) +
                                ",workdir=" + in_stage(ETC_WORK);
    const std::string target = in_stage("/etc");
    if (make_dirs(target, 0755) != 0) {
        return -1;
    }
    if (mount("overlay", target.c_str(), "overlay", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return fs_step_failed("overlay mount on", "/etc");
    }
    return 0;
}

int setup_tools(const BoardFds& fds) {
    const std::string bin = in_stage(BOARD_BIN_DIR);
    const std::string exe = bin + "/boardsim";
    if (make_file(exe) != 0 || bind(fd_path(fds.exe), exe, true) != 0) {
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

int setup_board_dirs(const BoardFds& fds, const BoardPaths& paths) {
    const std::string mnt = in_stage("/mnt");
    const std::string hw = in_stage(BOARD_HW_DIR);
    if (setup_etc(fds) != 0 || make_dirs(mnt, 0755) != 0 || bind(fd_path(fds.flash), mnt, false) != 0 ||
        bind(fd_path(fds.hw), hw, false) != 0 || setup_tools(fds) != 0) {
        return -1;
    }
    for (size_t i = 0; i < fds.shares.size(); ++i) {
        const std::string target = in_stage(paths.shares[i]);
        if (share_mount_point(target, fds.shares[i]) != 0 || bind(fd_path(fds.shares[i]), target, true) != 0) {
            return -1;
        }
    }
    return 0;
}

// Makes the built root the root and detaches the host's: pivot_root with the new root
// as both arguments stacks the old root on top of it, where umount takes it away.
int enter_root() {
    if (chdir(STAGE) != 0) {
        return fs_step_failed("chdir to the new root");
    }
    if (syscall(SYS_pivot_root, ".", ".") != 0) {
        return fs_step_failed("pivot_root");
    }
    if (umount2(".", MNT_DETACH) != 0) {
        return fs_step_failed("detaching the host's root");
    }
    if (chdir("/") != 0) {
        return fs_step_failed("chdir", "/");
    }
    return 0;
}

// After the pivot exactly one mount sits on "/" (the board's root tmpfs): the host's
// old root is gone from the namespace.
int check_old_root_gone() {
    FilePtr fp(std::fopen("/proc/self/mountinfo", "re"));
    if (!fp) {
        return fs_step_failed("reading", "/proc/self/mountinfo");
    }
    std::array<char, 4096> line{};
    int on_root = 0;
    while (std::fgets(line.data(), line.size(), fp.get()) != nullptr) {
        std::array<char, 16> id{};
        std::array<char, 16> parent{};
        std::array<char, 32> devno{};
        std::array<char, 256> root{};
        std::array<char, 256> point{};
        if (std::sscanf(line.data(), "%15s %15s %31s %255s %255s", id.data(), parent.data(), devno.data(),
                        root.data(), point.data()) == 5 &&
            std::strcmp(point.data(), "/") == 0) {
            ++on_root;
        }
    }
    if (on_root != 1) {
        std::fprintf(stderr, "boardsim: board not started: %d mounts on the board's root, not 1\n", on_root);
        return -1;
    }
    return 0;
}

bool on_path(const char* name) {
    const std::string_view path = BOARD_PATH;
    size_t pos = 0;
    while (pos <= path.size()) {
        const size_t end = std::min(path.find(':', pos), path.size());
        const std::string file = std::string(path.substr(pos, end - pos)) + "/" + name;
        if (access(file.c_str(), X_OK) == 0) {
            return true;
        }
        pos = end + 1;
    }
    return false;
}

// What the board's programs rely on, checked in the board's root.
int check_board_tools() {
    if (access(BUSYBOX, X_OK) != 0) {
        return fs_step_failed("finding", BUSYBOX);
    }
    for (const char* tool : BOARD_TOOLS) {
        if (!on_path(tool)) {
            std::fprintf(stderr, "boardsim: board not started: no %s on the board's PATH\n", tool);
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

int build_root(const BoardFds& fds, const BoardPaths& paths) {
    if (mount_fs("tmpfs", STAGE, OWN_FS_FLAGS, "mode=0755") != 0) {
        return -1;
    }
    return setup_system_dirs() == 0 && setup_own_fs() == 0 && setup_board_dirs(fds, paths) == 0 ? 0 : -1;
}

}  // namespace

int fs_step_failed(const char* step, const std::string& detail) {
    std::fprintf(stderr, "boardsim: board not started: %s%s%s failed: %s\n", step, detail.empty() ? "" : " ",
                 detail.c_str(), std::strerror(errno));
    return -1;
}

int fs_check(const BoardPaths& paths) {
    BoardFds fds;
    return open_board_fds(paths, fds);
}

int fs_check_board_root(dev_t host_dev, ino_t host_ino) {
    struct stat root{};
    struct statfs fs{};
    struct stat hw{};
    if (stat("/", &root) != 0 || statfs("/", &fs) != 0) {
        return fs_step_failed("stat", "/");
    }
    if ((root.st_dev == host_dev && root.st_ino == host_ino) || fs.f_type != TMPFS_MAGIC) {
        std::fprintf(stderr, "boardsim: board not started: the root is not a board's root\n");
        return -1;
    }
    if (stat(BOARD_HW_DIR, &hw) != 0 || !S_ISDIR(hw.st_mode)) {
        return fs_step_failed("finding the board's", BOARD_HW_DIR);
    }
    return 0;
}

int fs_setup(const BoardPaths& paths) {
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return fs_step_failed("making mounts private");
    }
    struct stat host_root{};
    if (stat("/", &host_root) != 0) {
        return fs_step_failed("stat of the host's", "/");
    }
    BoardFds fds;
    if (open_board_fds(paths, fds) != 0) {
        return -1;
    }
    if (sethostname(BOARD_HOSTNAME, std::strlen(BOARD_HOSTNAME)) != 0) {
        return fs_step_failed("sethostname");
    }
    if (build_root(fds, paths) != 0 || enter_root() != 0 || check_old_root_gone() != 0 ||
        fs_check_board_root(host_root.st_dev, host_root.st_ino) != 0 || check_board_tools() != 0) {
        return -1;
    }
    return setup_startup_files();
}

}  // namespace boardfs
