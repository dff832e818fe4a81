// lunet: brings eth0 to its configured settings, then serves the network button.
#include "lunet.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hwkit.h"
#include "lunet_cfg.h"
#include "lunet_event.h"
#include "lunet_netlink.h"
#include "lunet_tcp.h"
#include "lunet_tool.h"
#include "owners.h"

namespace {

// Log channel passed to every hwkit_log_print call here.
constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
// Number of failed link checks, one second apart, before startup gives up and uses the default IP.
constexpr int LINK_CHECKS = 10;
// Only the first five arguments are parsed; any later ones are ignored.
constexpr int MAX_NUMBERS = 5;

// The array size must equal the number of lines below.
constexpr std::array<const char*, 11> USAGE = {
    "keypad: usage: ./lunet operation [param]",
    "\toperation=1: normal function",
    "\t\t./lunet 1 normal function",
    "\toperation=2: set mac addr test",
    "\t\t./lunet 2 set mac addr test",
    "\toperation=3: set ip and udp broadcast",
    "\t\t./lunet 3 set ip and udp broadcast",
    "\toperation=4: set default ip and udp broadcast",
    "\t\t./lunet 4 set default ip and udp broadcast",
    "\toperation=5: udp test",
    "\t\t./lunet 5 udp test",
};

// Writes a fixed text from a signal handler.
void signal_write(const char* text) {
    // Uses write rather than stdio, because the callers run inside signal handlers; the result is
    // discarded since a handler has nowhere to report it.
    const ssize_t rc = write(STDERR_FILENO, text, std::strlen(text));
    (void)rc;
}

// Signal handlers only close the sockets and end the process.
void close_sockets() {
    // Descriptors of 0 or less are skipped, so sockets that were never opened (-1) are not closed.
    for (int fd : {g_s32BroadFd, g_s32ToolAcceptFd, g_s32ToolFd}) {
        if (fd > 0) {
            close(fd);
        }
    }
}

void on_sigint(int) {
    close_sockets();
    signal_write("lunet program exit\n");
    // _exit ends the process without running atexit handlers or flushing stdio from inside the
    // handler.
    _exit(0);
}

void on_sigterm(int) {
    close_sockets();
    signal_write("keypad: program exit\n");
    _exit(0);
}

// An empty handler replaces the default action of SIGUSR1, which would end the process.
void on_sigusr1(int) {}

// Catching SIGPIPE keeps the process alive when a peer closes; the failing write then returns
// EPIPE instead.
void on_sigpipe(int) { signal_write("keypad: Error SIGPIPE catch ! \n"); }

void install_signals() {
    struct Handler {
        int sig;
        void (*fn)(int);
    };
    for (const Handler& h : {Handler{SIGINT, on_sigint}, Handler{SIGTERM, on_sigterm}, Handler{SIGUSR1, on_sigusr1},
                             Handler{SIGPIPE, on_sigpipe}}) {
        struct sigaction sa{};
        sa.sa_handler = h.fn;
        sigemptyset(&sa.sa_mask);
        // SA_RESTART makes system calls that a handled signal interrupts restart instead of
        // failing with EINTR.
        sa.sa_flags = SA_RESTART;
        sigaction(h.sig, &sa, nullptr);
    }
}

// strtol with base 16 when the text holds "0x" or "0X"; 0 for a text that is no number.
long parse_number(const char* text) {
    // For example "0x1F" gives 31 and "12" gives 12.
    const int base = std::strstr(text, "0x") != nullptr || std::strstr(text, "0X") != nullptr ? 16 : 10;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, base);
    // Text with no leading digits, such as "abc", leaves end at text and yields 0, like an
    // out-of-range value.
    return errno == 0 && end != text ? value : 0;
}

}  // namespace

// Asks the eth0 driver for its link state: 0 when a link is detected, -1 when none is, -2 when the
// socket or the ioctl fails.
int lunet_get_network_status() {
    UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: get net status build socket failed\n");
    }
    ethtool_value edata{};
    edata.cmd = ETHTOOL_GLINK;
    ifreq ifr{};
    // Copies the name with its terminating zero into the zeroed interface name.
    std::memcpy(ifr.ifr_name, "eth0", sizeof("eth0"));
    ifr.ifr_data = reinterpret_cast<char*>(&edata);
    if (!fd || ioctl(fd.get(), SIOCETHTOOL, &ifr) != 0) {
        const int err = errno;
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: cannot get link status: %s\n", std::strerror(err));
        if (err != EOPNOTSUPP) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: cannot get link status\n");
        }
        return -2;
    }
    if (edata.data != 0) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, CH, "keypad: link detected yes\n");
        return 0;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, CH, "keypad: link detected no\n");
    return -1;
}

void lunet_network_startup() {
    lunet_cfg_init_network_key();
    lunet_cfg_get_net();
    // Forces DHCP mode after the stored settings are read, before the network file is parsed.
    std::memcpy(g_stKeypadCfgParam.as8Netmode, "dhcp", sizeof("dhcp"));
    lunet_cfg_memset_st(&g_stKeypadCfgStatic);
    // When this returns nonzero, the default IP is set at once and the link is never checked.
    if (hwkit_getenv_mac_write() != 0) {
        lunet_set_default_ip();
        return;
    }
    // Each check returns 0, -1 or -2, and any nonzero result counts as a failure, so eth0 without
    // a link costs about ten seconds.
    for (int failed = 0; failed < LINK_CHECKS;) {
        if (lunet_get_network_status() == 0) {
            hwkit_log_print(HWKIT_LOG_DEBUG, 0, CH, "network ok start parse cfg............\n");
            if (lunet_cfg_file_parse(LUNET_NETWORK_FILE) == -1) {
                lunet_set_default_ip();
            }
            return;
        }
        ++failed;
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: dhcp detact fail %d\n", failed);
        sleep(1);
    }
    lunet_set_default_ip();
}

int main(int argc, char** argv) {
    if (argc < 2) {
        for (const char* line : USAGE) {
            std::printf("%s\n", line);
        }
        return -1;
    }
    std::array<long, MAX_NUMBERS> numbers{};
    for (int i = 1; i < argc && i <= MAX_NUMBERS; ++i) {
        numbers[static_cast<size_t>(i - 1)] = parse_number(argv[i]);
    }
    // Runs before the switch for every operation, including unknown ones, which only do this
    // startup.
    hwkit_log_cfg_analysis("");
    hwkit_log_cfg_print();
    lunet_network_startup();
    // Signals are installed only after startup, so during the link checks the default actions
    // apply.
    install_signals();
    switch (numbers[0]) {
        case 1:
            lunet_test();
            break;
        case 2:
            lunet_tcp_set_mac("eth0", "00:01:02:03:04:53");
            break;
        case 3:
            lunet_set_ip_process();
            break;
        case 4:
            lunet_set_default_ip();
            break;
        case 5:
            // Arguments that were not given stay 0, so "./lunet 5" passes 0 and 0.
            lunet_udp_broadcast(static_cast<int>(numbers[1]), static_cast<int>(numbers[2]), 0);
            break;
        default:
            break;
    }
    return 0;
}
