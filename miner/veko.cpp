/*
 * Starts the daemon and runs the operation named on the command line. veko_main first takes an
 * exclusive lock on a lock file so that a second instance refuses to start. It then reads the
 * settings and blocks the handled signals before any thread exists, so that one signal thread
 * takes them with sigwait. After that it opens and maps the AXI device, starts the LED and
 * link-watcher threads, powers the board and dispatches the numeric arguments. Normal mode chooses
 * the chips in use, prepares the DAG state, starts the server, compute and watchdog, and then
 * waits on the green LED thread. Every exit path goes through exit_sequence, which the first
 * caller runs while later callers park. The link watcher and the red LED thread communicate
 * through s32RedLedMode and SIGALRM.
 */
#include "veko.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "devseam.h"
#include "hwkit.h"
#include "linkwatch.h"
#include "owners.h"
#include "veko_cfg.h"
#include "veko_compute.h"
#include "veko_dag.h"
#include "veko_custom.h"
#include "veko_netlink.h"
#include "veko_qspi.h"
#include "veko_server.h"
#include "veko_tcp.h"
#include "veko_watchdog.h"
#include "veko_web.h"
#include "veko_webcfg.h"

// The central state record, shared by every thread. axi_init_priv resets it to its member
// defaults, and veko_main then fills in the board's chip counts.
AXI_PRIV_S g_stAxiPriv;
// A thread id stays 0 when the thread is not started or its creation failed. axi_thread_cancel and
// on_eth0_link treat 0 as no thread.
pthread_t g_stThreadLightRed = 0;
pthread_t g_stThreadLightGreen = 0;
pthread_t g_stThreadNetStatus = 0;
pthread_t g_stThreadSelfCheck = 0;
// The pool socket, -1 while closed.
RelaxedAtomic<int32_t> g_s32ServerFd = -1;

namespace {

// Printed line by line by print_usage when no operation argument is given.
constexpr const char* kUsage[] = {
    "usage: ./veko operation [param]",
    "\toperation=1: normal work mode",
    "\t\t./veko 1 QSPI_NUM CS_NUM",
    "\toperation=2: memory check mode",
    "\t\t./veko 2 QSPI_NUM CS_NUM",
    "\toperation=3: 64k dag test mode",
    "\t\t./veko 3 QSPI_NUM CS_NUM",
    "\toperation=4: self check mode",
    "\t\t./veko 4 QSPI_NUM CS_NUM",
    "\toperation=5: reg test mode",
    "\t\t./veko 5 QSPI_NUM CS_NUM",
};

// Written by the SIGPIPE handler with write(2). The size minus one leaves out the terminating
// zero.
constexpr char kSigpipeText[] = "\n############# Error: SIGPIPE catch ! #############\n";
// The PWM period in the units of AXI_REG_PWM_H_TIME. For example, a duty of 40% gives a high time
// of 40 * 2500 / 100 = 1000.
constexpr int kFanPwmPeriod = 2500;
constexpr uint32_t kGlobalCtrlFanEnable = 2;  // bit of AXI_REG_GLOBAL_CTRL

// Never null once veko_main has run, because a null stamp becomes the empty string there.
const char* g_ps8BuildStamp = "";  // set by veko_main from the program's entry point
// Set by the first caller of exit_sequence. Every later caller sees true and waits.
std::atomic<bool> g_exitStarted{false};
pthread_t g_stThreadSignal = 0;
// Kept open for the whole run, because closing this descriptor would release the flock.
int g_s32LockFd = -1;

void print_usage() {
    for (const char* line : kUsage) {
        std::printf("%s\n", line);
    }
    std::fflush(stdout);
}

// Decimal, or hexadecimal when the text holds "0x"/"0X"; saturated to the int range.
int parse_number(const char* text) {
    // A "0x" anywhere in the text picks base 16, and strtol then skips the prefix itself. For
    // example, "0x1A" gives 26 and "12" gives 12. Text with no digits gives 0.
    int base = (std::strstr(text, "0x") || std::strstr(text, "0X")) ? 16 : 10;
    long v = std::strtol(text, nullptr, base);
    // These clamps matter where long is wider than int. A value beyond the range of long already
    // arrives saturated from strtol.
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

int take_instance_lock() {
    // There is no O_CREAT, so a missing lock file fails here. veko_main reports that failure as an
    // instance already running.
    int fd = open(VEKO_LOCK_FILE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    // LOCK_NB makes a second instance fail at once instead of waiting for the first one to end.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    g_s32LockFd = fd;  // held for the life of the process
    return 0;
}

void log_time(int frag) {
    time_t now = time(nullptr);
    struct tm tmNow {};
    // Uses localtime_r rather than localtime because several threads may log the time.
    localtime_r(&now, &tmNow);
    // struct tm counts years from 1900 and months from 0, hence the +1900 and +1.
    hwkit_log_print(HWKIT_LOG_INFO, frag, 0, "%04d/%02d/%02d---%02d:%02d:%02d\n",
                    tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday, tmNow.tm_hour,
                    tmNow.tm_min, tmNow.tm_sec);
}

// Hands the log settings' printk enables to the driver.
void printk_to_driver() {
    // Runs at start-up and again on each SIGUSR1, after the log settings have been read.
    AXI_PRINTK_S printk;
    printk.s32JobPrintk = hwkit_log_get_job_printk();
    printk.s32IntPrintk = hwkit_log_get_int_printk();
    seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_SET_PRINTK, &printk);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "configure ko job printkEn:%d\n", printk.s32JobPrintk);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "configure ko Int printkEn:%d\n", printk.s32IntPrintk);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "log cfg analysis success\n");
}

// The orderly exit. The first caller runs it; any other thread that arrives meanwhile
// waits here for the process to end. Signals save the run state, axi_exit does not.
[[noreturn]] void exit_sequence(bool saveScene) {
    // exchange tests and sets the flag in one atomic step, so exactly one thread runs the
    // sequence. The other callers block in pause until _exit ends the process.
    if (g_exitStarted.exchange(true)) {
        for (;;) {
            pause();
        }
    }
    // The self-check thread is cancelled and joined first, so it does not run while the state is
    // saved and descriptors are closed.
    axi_thread_cancel(g_stThreadSelfCheck);
    if (saveScene) {
        veko_save_scene();
    }
    axi_unmap_reg_window();  // under the register lock: other threads may still be polling
    // Descriptors are closed only when positive. The record starts them at -1.
    if (g_stAxiPriv.s32ManageAcceptFd > 0) {
        close(g_stAxiPriv.s32ManageAcceptFd);
    }
    if (g_stAxiPriv.s32ManageListenFd > 0) {
        close(g_stAxiPriv.s32ManageListenFd);
    }
    veko_server_close();
    if (g_stAxiPriv.s32AxiFd > 0) {
        seam_close(g_stAxiPriv.s32AxiFd);
    }
    veko_watchdog_disable();
    std::printf("program exit\n");
    std::fflush(stdout);
    // _exit skips atexit handlers and static destructors, so no objects are torn down under
    // threads that are still running.
    _exit(0);
}

// The handlers below run on the signal thread, not in signal context, so they may log, take locks
// and read files.
void axi_signal_sigalarm() {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "sig alarm\n");
}

void axi_signal_sigint() {
    exit_sequence(true);
}

void axi_signal_sigterm() {
    exit_sequence(true);
}

// Acts on the abortType setting. Type 1 aborts the chip; type 2 first enables that chip's refresh
// and then aborts it; any other value does nothing.
void abort_chip_on_request() {
    int type = g_stCfgParam.abortType;
    if (type != 1 && type != 2) {
        return;
    }
    int qspi = g_stCfgParam.abortQspi;
    int cs = g_stCfgParam.abortCs;
    // The chip coordinates come from the config file, so they are checked against the board before
    // any use.
    if (!axi_chip_in_board(qspi, cs)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "abort chip refused: qspi=%d, cs=%d out of range\n",
                        qspi, cs);
        return;
    }
    if (type == 2) {
        axi_qspi_enable_refresh_one(1, qspi, cs);
    }
    const int ret = axi_qspi_abort_chip(qspi, cs);
    {
        PthreadLock jobs(g_stComputeJobMutex);  // the job dispatch reads the flag under it
        // Cleared whether the abort succeeded or not.
        g_stAxiPriv.s32RefreshDisabled = 0;
    }
    // Only success is logged here; a failed abort is not reported by this function.
    if (ret == 0) {
        if (type == 1) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "abort qspi=%d, cs=%d success\n", qspi, cs);
        } else {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                            "abort qspi=%d, cs=%d, then enable refresh success\n", qspi, cs);
        }
    }
}

// Rereads the log, system and performance settings. It then passes the printk switches to the
// driver and carries out any abort request the new settings hold.
void axi_signal_sigusr1() {
    if (hwkit_log_cfg_analysis(VEKO_CFG_LOG_FILE) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "analysis %s failed\n", VEKO_CFG_LOG_FILE);
    }
    if (veko_cfg_analysis(VEKO_CFG_SYS_FILE) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "analysis %s failed\n", VEKO_CFG_SYS_FILE);
    }
    printk_to_driver();
    axi_cfg_file_analysis(VEKO_PERFORMANCE_FILE);
    abort_chip_on_request();
}

// Runs in signal context: only write(2).
void axi_signal_sigpipe(int) {
    // write is async-signal-safe where printf is not. A short or failed write is ignored.
    ssize_t n = write(STDOUT_FILENO, kSigpipeText, sizeof(kSigpipeText) - 1);
    (void)n;
}

// One set serves both the blocking and sigwait, so the signals blocked everywhere are exactly the
// ones the signal thread waits for.
sigset_t handled_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGTERM);
    return set;
}

// Takes the process's signals one at a time and runs their handlers in order.
void* signal_thread_handler(void*) {
    sigset_t set = handled_signals();
    for (;;) {
        int sig = 0;
        // A sigwait error is retried. The loop ends only when a handler exits the process.
        if (sigwait(&set, &sig) != 0) {
            continue;
        }
        switch (sig) {
        case SIGALRM: axi_signal_sigalarm(); break;
        case SIGINT: axi_signal_sigint(); break;
        case SIGTERM: axi_signal_sigterm(); break;
        case SIGUSR1: axi_signal_sigusr1(); break;
        default: break;
        }
    }
    return nullptr;
}

// Must run before any other thread starts, because new threads inherit the blocked mask. A thread
// started earlier could take these signals itself.
int install_signal_handlers() {
    struct sigaction sa {};
    // SIGPIPE gets a handler instead of its default action. A write to a closed socket then fails
    // with EPIPE and the process keeps running.
    sa.sa_handler = axi_signal_sigpipe;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);

    sigset_t set = handled_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // inherited by every thread started later
    int err = pthread_create(&g_stThreadSignal, nullptr, signal_thread_handler, nullptr);
    if (err != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "signal thread_create failed:%s\n", std::strerror(err));
        return -1;
    }
    pthread_detach(g_stThreadSignal);
    return 0;
}

int open_axi_device() {
    g_stAxiPriv.s32AxiFd = seam_open(SEAM_DEV_AXI, O_RDWR);
    if (g_stAxiPriv.s32AxiFd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open axi device failed\n");
        return -1;
    }
    // A failed read of the log config is only logged, and start-up continues.
    if (hwkit_log_cfg_analysis(VEKO_CFG_LOG_FILE) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open /mnt/etc/cfg_log.txt failed\n");
    }
    printk_to_driver();
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "AXI: BUILD TIME=%s\n", g_ps8BuildStamp);

    void* base = seam_mmap(AXI_REG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED,
                           g_stAxiPriv.s32AxiFd, 0);
    if (base == MAP_FAILED || base == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "mmap failed: g_stAxiPriv.pvAxiAddr is null\n");
        return -1;
    }
    g_stAxiPriv.pvAxiAddr = base;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "axi mmap = %p\n", base);
    return 0;
}

void power_on_board() {
    hwkit_i2c_set_poweron();
    axi_set_fan_pwm(100);
    // The 2 s pause happens only when hwkit_getenv_mac_write returns 0.
    if (hwkit_getenv_mac_write() == 0) {
        sleep(2);
    }
}

// An argument of 1 powers up and sets 12 on the voltage setter; any other value powers down.
// Always returns 0.
int axi_power(int on) {
    if (on == 1) {
        hwkit_i2c_set_poweron();
        hwkit_i2c_set_power_volt(12);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "power on\n");
    } else {
        hwkit_i2c_set_powerdown();
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "power down\n");
    }
    return 0;
}

// Result of run_operation for a factory operation this build does not carry: the process
// then exits with a failure, so that a script never reads a test that did not run as passed.
constexpr int kOperationNotBuilt = -100;

// op is the first command-line number; p1 and p2 are the second and third. An unknown operation, 0
// included, does nothing and returns 0.
int run_operation(int op, int p1, int p2, int /*p3*/) {
    switch (op) {
    case 1: return axi_normal_mode(p1, p2);
    case 6: return axi_set_fan_pwm(p1);
    case 8: return axi_power(p1);
    case 9: return veko_chip_version_check(p1, p2);
    case 2:
    case 3:
    case 4:
    case 5:
    case 7:
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "operation %d is not available in this build\n", op);
        return kOperationNotBuilt;
    default: return 0;
    }
}

// --- LEDs and the link watcher ---------------------------------------------------------

constexpr int kLedOn = 1;
constexpr int kLedOff = 0;
// The length of one steady LED period. It is also the longest the red thread waits before noticing
// a new mode.
constexpr int kLedIdleMs = 10000;

void sleep_ms(int ms) {
    // Splits ms into seconds and nanoseconds. For example, 1500 gives {1, 500000000}.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // nanosleep writes the time left back into ts, so an interrupted wait resumes only for the
    // remaining time.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Sleeps ms; true when a SIGALRM sent to this thread (by the link watcher) cut it short.
bool red_sleep_ms(int ms) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    const timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    int sig;
    // SIGALRM is blocked in this thread, so sigtimedwait takes it from the pending queue. A
    // timeout returns -1 with EAGAIN, which ends the loop.
    while ((sig = sigtimedwait(&set, nullptr, &ts)) < 0 && errno == EINTR) {
    }
    // sig is -1 after a timeout, so only a SIGALRM that was actually taken gives true.
    return sig == SIGALRM;
}

// One period of the red pattern; ends early when the link watcher signals.
void red_show_period(int mode) {
    switch (mode) {
    case 1:
        hwkit_gpio_write(VEKO_RED_LED_GPIO, kLedOff);
        red_sleep_ms(kLedIdleMs);
        break;
    case 2:
        hwkit_gpio_write(VEKO_RED_LED_GPIO, kLedOn);
        red_sleep_ms(kLedIdleMs);
        break;
    case 3:
    case 4: {
        // Mode 3 blinks 1 s on and 1 s off; mode 4 blinks 6 s on and 6 s off.
        const int half = mode == 3 ? 1000 : 6000;
        hwkit_gpio_write(VEKO_RED_LED_GPIO, kLedOn);
        // A signal during the on half skips the off half, so the red thread recomputes its mode at
        // once.
        if (red_sleep_ms(half)) {
            break;
        }
        hwkit_gpio_write(VEKO_RED_LED_GPIO, kLedOff);
        red_sleep_ms(half);
        break;
    }
    default:
        hwkit_gpio_write(VEKO_RED_LED_GPIO, kLedOff);
        red_sleep_ms(kLedIdleMs);
        break;
    }
}

// One call is a full period of 2 * halfMs: first state, wait, second state, wait.
void green_blink(int first, int second, int halfMs) {
    hwkit_gpio_write(VEKO_GREEN_LED_GPIO, first);
    sleep_ms(halfMs);
    hwkit_gpio_write(VEKO_GREEN_LED_GPIO, second);
    sleep_ms(halfMs);
}

// Mode 1 is steady on. Mode 2 blinks on first with 3 s halves; modes 3 and 4 blink off first with
// 1 s and 300 ms halves. Any other mode leaves the line unchanged for 10 s.
void green_show_period(int mode) {
    switch (mode) {
    case 1:
        hwkit_gpio_write(VEKO_GREEN_LED_GPIO, kLedOn);
        sleep_ms(kLedIdleMs);
        break;
    case 2: green_blink(kLedOn, kLedOff, 3000); break;
    case 3: green_blink(kLedOff, kLedOn, 1000); break;
    case 4: green_blink(kLedOff, kLedOn, 300); break;
    default: sleep_ms(kLedIdleMs); break;
    }
}

// Called by the link watcher on each eth0 change. Link up sets red mode 1 and rereads the network
// file; link down sets mode 3.
void on_eth0_link(bool up) {
    if (up) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "detect eth0 up\n");
        g_stAxiPriv.s32RedLedMode = 1;
        veko_network_file_analysis(VEKO_NETWORK_FILE);
        char ip[16] = "0.0.0.0";
        veko_tcp_get_ip("eth0", ip);
        // With the factory address or no address, DHCP is closed and lunet is killed. The result
        // of system is discarded.
        if (std::strcmp(ip, VEKO_DEFAULT_IP) == 0 || std::strcmp(ip, "0.0.0.0") == 0) {
            veko_tcp_close_dhcp();
            int rc = std::system("killall lunet");
            (void)rc;
        }
    } else {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "detect eth0 down\n");
        g_stAxiPriv.s32RedLedMode = 3;
    }
    // A SIGALRM wakes the red thread early so that the new mode shows at once. An id of 0 means
    // that thread was never created.
    if (g_stThreadLightRed != 0) {
        pthread_kill(g_stThreadLightRed, SIGALRM);
    }
}

// On failure the id is reset to 0, so later checks see no thread. failText receives the strerror
// text through its %s.
void start_thread(pthread_t* thread, void* (*body)(void*), bool detach, const char* failText) {
    int err = pthread_create(thread, nullptr, body, nullptr);
    if (err != 0) {
        *thread = 0;
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, failText, std::strerror(err));
        return;
    }
    if (detach) {
        pthread_detach(*thread);
    }
}

void start_housekeeping_threads() {
    start_thread(&g_stThreadLightRed, axi_led_red_thread_handler, true,
                 "Light red thread_create failed:%s\n");
    // The green thread is left joinable because axi_normal_mode joins it to hold the main thread.
    start_thread(&g_stThreadLightGreen, axi_led_green_thread_handler, false,
                 "Light green thread_create failed:%s\n");
    start_thread(&g_stThreadNetStatus, axi_net_status_thread_handler, true,
                 "Check network thread_create failed:%s\n");
}

}  // namespace

void axi_init_priv() {
    // Value-initialising restores every member default, for example descriptors at -1 and both LED
    // modes at 1.
    g_stAxiPriv = AXI_PRIV_S{};
}

// Returns 0 for an id of 0, the pthread_kill error when the thread no longer exists, and -1 when
// the cancel fails. After a cancel the thread is joined, so it must be joinable.
int axi_thread_cancel(pthread_t thread) {
    if (thread == 0) {
        return 0;
    }
    // Signal 0 sends nothing; it only checks that the thread exists.
    int err = pthread_kill(thread, 0);
    if (err != 0) {
        return err;
    }
    if (pthread_cancel(thread) != 0) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "send cancel thread fail\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "send cancel thread success\n");
    if (pthread_join(thread, nullptr) == 0) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "thread exit\n");
    }
    return 0;
}

void axi_print_time() {
    log_time(0);
}

// The code argument is ignored. The process always ends with status 0, and the run state is not
// saved.
void axi_exit(int) {
    exit_sequence(false);
}

int veko_chip_version_check(int, int) {
    // Both arguments are unused; the chip version is always set to 2.
    g_stCfgParam.chipVer = 2;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default chip ver is s3, ChipVer: %d\n", g_stCfgParam.chipVer.load());
    return 0;
}

int axi_get_chip_version() {
    return g_stCfgParam.chipVer;
}

int axi_set_fan_pwm(int percent) {
    // Duties outside 0..100 are refused with -1 and nothing is written.
    if (percent < 0 || percent > 100) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "fan duty %d%% out of range 0..100\n", percent);
        return -1;
    }
    axi_write_reg_bit(AXI_REG_GLOBAL_CTRL, kGlobalCtrlFanEnable, 1);
    // percent * 2500 / 100: 0 gives 0, 100 gives 2500, 33 gives 825.
    uint32_t highTime = static_cast<uint32_t>(percent * kFanPwmPeriod / 100);
    axi_write_reg(AXI_REG_PWM_H_TIME, highTime);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "write pwm_h_time: %d\n", static_cast<int>(highTime));
    // Waits 4 us before the status is read back for the log.
    usleep(4);
    uint32_t status = 0;
    axi_read_reg(AXI_REG_PWM_STATUS, &status);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "read pwm_status_0: %d\n", static_cast<int>(status));
    return 0;
}

void axi_led_set(int green, int red) {
    if (green != 0) {
        g_stAxiPriv.s32GreenLedMode = green;
    }
    if (red != 0) {
        g_stAxiPriv.s32RedLedMode = red;
    }
}

// Recomputes the red mode each period. Mode 3, set by the link watcher on link down, is kept.
// Otherwise the mode is 4 when the default net is on and eth0 holds the factory address, and 1 in
// any other case.
void* axi_led_red_thread_handler(void*) {
    AXI_PRIV_S& priv = g_stAxiPriv;
    for (;;) {
        char ip[16] = "0.0.0.0";
        veko_tcp_get_ip("eth0", ip);
        if (priv.s32RedLedMode == 3) {
            hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0,
                            "****************************************************eth_status_failed\n");
        } else if (priv.s32DefaultNet == 1 && std::strcmp(ip, VEKO_DEFAULT_IP) == 0) {
            priv.s32RedLedMode = 4;
            hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0,
                            "************************************************use default ip\n");
        } else {
            priv.s32RedLedMode = 1;
        }
        red_show_period(priv.s32RedLedMode);
    }
    return nullptr;
}

void* axi_led_green_thread_handler(void*) {
    for (;;) {
        green_show_period(g_stAxiPriv.s32GreenLedMode);
    }
    return nullptr;
}

void* axi_net_status_thread_handler(void*) {
    nethelp::watch_link("eth0", on_eth0_link);
}

// Selects the chips in use, prepares the DAG state when enabled, and starts the server, compute
// and watchdog. It then blocks on the green thread. Returns -1 when the chosen chip is off the
// board, and -2 once the wait ends.
int axi_normal_mode(int qspi, int cs) {
    AXI_PRIV_S& priv = g_stAxiPriv;
    {
        PthreadLock counters(g_stDagSendMutex);  // a signal may save the scene meanwhile
        // The solution counters are zeroed before the saved scene is read back into them.
        g_solutionAccount = SOLUTION_ACCOUNT_S{};
        veko_save_scene_analysis();
    }
    axi_netlink_read_irq_fail();
    veko_chip_version_check(qspi, cs);
    // Passing exactly the board's counts as qspi and cs selects the whole board. Any other pair
    // names one chip, which must lie within 0..count-1.
    bool wholeBoard = qspi == priv.s32QspiNum && cs == priv.s32CsNum;
    if (wholeBoard) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "config all qspi channel\n");
    } else if (qspi >= priv.s32QspiNum || cs >= priv.s32CsNum || qspi < 0 || cs < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi over flow\n");
        return -1;
    } else {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "config one qspi channel, qspi=%d, cs=%d\n", qspi, cs);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "program start at:");
    log_time(1);
    if (wholeBoard) {
        priv.s32QspiUsed = priv.s32QspiNum;
        priv.s32CsUsed = priv.s32CsNum;
    } else {
        // A single chip keeps Used at 1 and 1 with its coordinates in Sel. for_each_chip_in_use
        // reads these fields.
        priv.s32QspiSel = qspi;
        priv.s32CsSel = cs;
        priv.s32QspiUsed = 1;
        priv.s32CsUsed = 1;
    }
    if (g_stCfgParam.enablePlDag == 1) {
        // The seed, the saved DAG count and the initial clocks are all read before axi_dag_init.
        axi_dag_get_seed();
        veko_cfg_read_dag_cnt();
        veko_cfg_read_init_pll();
        axi_dag_init();
    }
    veko_server_init();
    // A failed compute start is only logged; normal mode carries on.
    if (veko_compute_init() != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "veko_compute_init failed\n");
    }
    if (g_stCfgParam.enableWdt == 1) {
        veko_watchdog_start(VEKO_WATCHDOG_TIMEOUT);
    }
    // Blocks for as long as the green thread runs. With no green thread, or a failed join, it
    // returns at once.
    if (g_stThreadLightGreen == 0 || pthread_join(g_stThreadLightGreen, nullptr) != 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stThreadLightGreen is  exit...\n");
    }
    return -2;
}

int veko_main(int argc, char** argv, const char* buildStamp) {
    // The order below matters. Settings are read before the device is opened. The signals are
    // blocked before any thread starts. The numbers are parsed only after the board is set up.
    g_ps8BuildStamp = buildStamp != nullptr ? buildStamp : "";
    if (argc < 2) {
        print_usage();
        return -1;
    }
    if (take_instance_lock() != 0) {
        std::printf("veko has already running, please kill it before run again!\n");
        std::fflush(stdout);
        return -1;
    }
    axi_init_priv();
    g_stAxiPriv.s32CustomType = veko_custom_analysis();
    veko_cfg_analysis(VEKO_CFG_SYS_FILE);
    axi_cfg_web_analysis();
    veko_cfg_print();
    hwkit_log_cfg_print();
    veko_network_file_analysis(VEKO_NETWORK_FILE);
    // The board counts are fixed constants, set before any thread or mode reads them.
    g_stAxiPriv.s32CsNum = AXI_CS_NUM;
    g_stAxiPriv.s32QspiNum = AXI_QSPI_NUM;
    if (install_signal_handlers() != 0 || open_axi_device() != 0) {
        return -1;
    }
    axi_qspi_master_reset_all();
    veko_qspi_cfg_board_info();
    start_housekeeping_threads();
    power_on_board();
    veko_qspi_channel_switch(0, 1);

    int args[4] = {};
    // Only argv[1] to argv[4] are read. Missing ones stay 0 and any further arguments are ignored.
    for (int i = 1; i < argc && i <= 4; ++i) {
        args[i - 1] = parse_number(argv[i]);
    }
    // Only an operation this build does not carry gives a failure status. Every other result, -1
    // and -2 included, exits with 0.
    return run_operation(args[0], args[1], args[2], args[3]) == kOperationNotBuilt ? EXIT_FAILURE : 0;
}
