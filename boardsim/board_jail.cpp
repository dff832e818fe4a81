// The board's processes run as root in their own namespaces and root. Root keeps
// CAP_SYS_ADMIN there (umount, host name, message queues), so the calls through which
// that capability would reach past the board are refused by a filter: a new mount (a
// devtmpfs shows the host's disks), a read-write remount of a read-only bind, a
// detached copy of a mount (open_tree), entering a namespace (setns: the top of the
// board's mount namespace, under the board's root, is the host's initial root file
// system), swap, the kernel log and key store, file-system wide access watches
// (fanotify), terminal input injection (TIOCSTI) and the file-system wide requests
// (freeze, shut down, ...).
#include "board_jail.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

// Calls newer than some C library headers; their numbers are the same on every
// architecture this builds for.
#ifndef SYS_open_tree
#define SYS_open_tree 428
#endif
#ifndef SYS_move_mount
#define SYS_move_mount 429
#endif
#ifndef SYS_fsopen
#define SYS_fsopen 430
#endif
#ifndef SYS_fsconfig
#define SYS_fsconfig 431
#endif
#ifndef SYS_fsmount
#define SYS_fsmount 432
#endif
#ifndef SYS_fspick
#define SYS_fspick 433
#endif
#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
#ifndef SYS_quotactl_fd
#define SYS_quotactl_fd 443
#endif
#ifndef SYS_open_tree_attr
#define SYS_open_tree_attr 467
#endif

namespace boardjail {
namespace {

#if defined(__x86_64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_X86_64;
constexpr bool HAS_X32 = true;  // x32 calls share the architecture and set bit 30
constexpr uint32_t X32_SYSCALL_BIT = 0x40000000;
#elif defined(__aarch64__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_AARCH64;
constexpr bool HAS_X32 = false;
constexpr uint32_t X32_SYSCALL_BIT = 0;
#elif defined(__arm__)
constexpr uint32_t NATIVE_ARCH = AUDIT_ARCH_ARM;
constexpr bool HAS_X32 = false;
constexpr uint32_t X32_SYSCALL_BIT = 0;
#else
#error "boardsim: no system-call filter for this architecture"
#endif

// Capabilities a board keeps, each for what the board does with it. Everything else is
// dropped: the clock (SYS_TIME, WAKE_ALARM), modules, raw I/O, reboot and kexec, device
// nodes, terminal hang-up, the host's audit, kernel log, BPF and perf, process
// accounting, resource limits above the host's, tracing other processes, immutable
// files, file capabilities, leases, locked memory, MAC policy, suspend blocking,
// checkpoint/restore, open by handle.
constexpr std::array<int, 16> KEPT_CAPS = {
    CAP_CHOWN,             // root's file handling: cp -p, tar, the firmware update
    CAP_DAC_OVERRIDE,      // root reads and writes its files whatever their mode
    CAP_FOWNER,            // chmod, utime on any of the board's files
    CAP_FSETID,            // mode bits kept when root writes a file
    CAP_KILL,              // killall, init's take-down (the PID namespace bounds it)
    CAP_SETGID,            // servers that change group
    CAP_SETUID,            // servers that change user
    CAP_SETPCAP,           // dropping capabilities further
    CAP_NET_BIND_SERVICE,  // the web server on port 80
    CAP_NET_BROADCAST,     // DHCP and set-IP broadcasts
    CAP_NET_ADMIN,         // ip, udhcpc (the board's network namespace bounds it)
    CAP_NET_RAW,           // udhcpc's raw socket, ping
    CAP_IPC_OWNER,         // SysV IPC of the board's IPC namespace
    CAP_SYS_CHROOT,        // chroot (bounded by the board's own root)
    CAP_SYS_ADMIN,         // umount /mnt, host name; mounts and setns are filtered
    CAP_SYS_NICE,          // real-time priority of the daemons
};

constexpr auto DENIED_CALLS = std::to_array<long>({
    SYS_mount, SYS_pivot_root, SYS_open_tree, SYS_open_tree_attr, SYS_move_mount, SYS_fsopen, SYS_fsconfig,
    SYS_fsmount, SYS_fspick, SYS_mount_setattr, SYS_swapon, SYS_swapoff, SYS_syslog, SYS_bpf,
    SYS_perf_event_open, SYS_open_by_handle_at, SYS_fanotify_init, SYS_keyctl, SYS_add_key, SYS_request_key,
    SYS_quotactl, SYS_quotactl_fd, SYS_acct, SYS_kexec_load, SYS_setns,
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
});

// ioctl requests refused on any descriptor. Terminals: pushing input into one (the
// host's, when the board was started from one), taking the console's output, the
// virtual console's control request. File systems: the board's flash folder and the
// read-only binds are files of the host's disks, and CAP_SYS_ADMIN would let root
// freeze, shut down, trim, relabel or re-identify such a file system, or swap its boot
// loader inode, through any file of it.
constexpr uint32_t FS_SHUTDOWN = _IOR('X', 125, uint32_t);
constexpr uint32_t EXT4_SWAP_BOOT = _IO('f', 17);
constexpr uint32_t EXT4_CHECKPOINT = _IOW('f', 43, uint32_t);
constexpr uint32_t EXT4_SET_FS_UUID = _IOW('f', 44, uint64_t);  // struct fsuuid: two 32-bit words
constexpr std::array<uint32_t, 11> DENIED_IOCTLS = {TIOCSTI,     TIOCLINUX,  TIOCCONS,          FIFREEZE,
                                                    FITHAW,      FITRIM,     FS_IOC_SETFSLABEL, FS_SHUTDOWN,
                                                    EXT4_SWAP_BOOT, EXT4_CHECKPOINT, EXT4_SET_FS_UUID};

// Offset of the low 32 bits of a call's second argument in seccomp_data.
constexpr uint32_t arg1_low_offset() {
    constexpr uint32_t base = offsetof(seccomp_data, args) + sizeof(uint64_t);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return base;
#else
    return base + sizeof(uint32_t);
#endif
}

enum class To : uint8_t { Next, Allow, Deny };
struct Insn {
    uint16_t code;
    uint32_t k;
    To jt = To::Next;
    To jf = To::Next;
};

std::vector<sock_filter> build_filter() {
    std::vector<Insn> prog;
    prog.push_back({BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)});
    prog.push_back({BPF_JMP | BPF_JEQ | BPF_K, NATIVE_ARCH, To::Next, To::Deny});
    prog.push_back({BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)});
    if (HAS_X32) {
        prog.push_back({BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, To::Deny, To::Next});
    }
    for (long nr : DENIED_CALLS) {
        prog.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nr), To::Deny, To::Next});
    }
    prog.push_back({BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(SYS_ioctl), To::Next, To::Allow});
    prog.push_back({BPF_LD | BPF_W | BPF_ABS, arg1_low_offset()});
    for (uint32_t request : DENIED_IOCTLS) {
        prog.push_back({BPF_JMP | BPF_JEQ | BPF_K, request, To::Deny, To::Next});
    }
    const size_t allow = prog.size();
    const size_t deny = allow + 1;
    std::vector<sock_filter> filter;
    for (size_t i = 0; i < prog.size(); ++i) {
        const auto offset = [&](To to) {
            const size_t target = to == To::Allow ? allow : to == To::Deny ? deny : i + 1;
            return static_cast<uint8_t>(target - i - 1);
        };
        filter.push_back({prog[i].code, offset(prog[i].jt), offset(prog[i].jf), prog[i].k});
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)));
    return filter;
}

int install_filter() {
    std::vector<sock_filter> filter = build_filter();
    sock_fprog prog{};
    prog.len = static_cast<unsigned short>(filter.size());
    prog.filter = filter.data();
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) != 0) {
        std::fprintf(stderr, "boardsim: board not started: system-call filter: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

bool kept(int cap) { return cap < 64 && ((jail_kept_caps() >> cap) & 1U) != 0; }

int drop_caps() {
    // The bounding set first (up to the last capability this kernel knows), so that no
    // exec can bring a dropped capability back.
    for (int cap = 0; cap < 64; ++cap) {
        if (prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0) {
            break;
        }
        if (!kept(cap) && prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            std::fprintf(stderr, "boardsim: board not started: dropping capability %d: %s\n", cap,
                         std::strerror(errno));
            return -1;
        }
    }
    if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        std::fprintf(stderr, "boardsim: board not started: clearing ambient capabilities: %s\n",
                     std::strerror(errno));
        return -1;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        std::fprintf(stderr, "boardsim: board not started: capget: %s\n", std::strerror(errno));
        return -1;
    }
    const uint64_t mask = jail_kept_caps();
    for (size_t i = 0; i < data.size(); ++i) {
        const auto word = static_cast<uint32_t>(mask >> (32 * i));
        data[i].effective &= word;
        data[i].permitted &= word;
        data[i].inheritable &= word;
    }
    if (syscall(SYS_capset, &header, data.data()) != 0) {
        std::fprintf(stderr, "boardsim: board not started: capset: %s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}

// Reads the sets back: nothing outside the kept list may be left anywhere.
int verify_caps() {
    for (int cap = 0; cap < 64; ++cap) {
        const int in_bset = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
        if (in_bset < 0) {
            break;
        }
        if (in_bset != 0 && !kept(cap)) {
            std::fprintf(stderr, "boardsim: board not started: capability %d still in the bounding set\n", cap);
            return -1;
        }
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0) {
        return -1;
    }
    const uint64_t permitted = data[0].permitted | (static_cast<uint64_t>(data[1].permitted) << 32);
    const uint64_t inheritable = data[0].inheritable | (static_cast<uint64_t>(data[1].inheritable) << 32);
    if (((permitted | inheritable) & ~jail_kept_caps()) != 0) {
        std::fprintf(stderr, "boardsim: board not started: capabilities left after the drop\n");
        return -1;
    }
    return 0;
}

}  // namespace

uint64_t jail_kept_caps() {
    uint64_t mask = 0;
    for (int cap : KEPT_CAPS) {
        mask |= uint64_t{1} << cap;
    }
    return mask;
}

int jail_close_fds(std::initializer_list<int> keep) {
    std::vector<int> sorted(keep);
    std::sort(sorted.begin(), sorted.end());
    unsigned int from = 3;
    for (int fd : sorted) {
        if (fd < 3) {
            continue;
        }
        if (static_cast<unsigned int>(fd) > from && close_range(from, static_cast<unsigned int>(fd) - 1, 0) != 0) {
            return -1;
        }
        from = std::max(from, static_cast<unsigned int>(fd) + 1);
    }
    return close_range(from, UINT_MAX, 0);
}

int jail_check_std_fds() {
    for (int fd = 0; fd <= 2; ++fd) {
        struct stat st{};
        if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "boardsim: board not started: descriptor %d is a folder of the host\n", fd);
            return -1;
        }
    }
    return 0;
}

int jail_lock() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
        std::fprintf(stderr, "boardsim: board not started: PR_SET_DUMPABLE: %s\n", std::strerror(errno));
        return -1;
    }
    if (install_filter() != 0 || drop_caps() != 0) {
        return -1;
    }
    return verify_caps();
}

}  // namespace boardjail
