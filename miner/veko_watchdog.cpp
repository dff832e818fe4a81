#include "veko_watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <unistd.h>

#include <cstring>

#include "devseam.h"
#include "hwkit.h"

int32_t g_s32WatchdogFd = -1;
pthread_t g_stWatchdogThread = 0;

namespace {

// Opens the watchdog (which arms it) and asks for the time-out. -1 when the device cannot be
// opened, or when the time-out was refused (the device is then open and armed all the same).
int open_watchdog(int timeout) {
    g_s32WatchdogFd = seam_open(SEAM_DEV_WATCHDOG, O_RDWR);
    if (g_s32WatchdogFd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "Open Watchdog ERROR!\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0,
                    "*********************************************************Enter Set dog\n");
    if (seam_ioctl(g_s32WatchdogFd, WDIOC_SETTIMEOUT, &timeout) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "Set watchdog timeout ERROR!\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "The timeout was set to %d seconds\n", timeout);
    return 0;
}

}  // namespace

int veko_cfg_watchdog() {
    return open_watchdog(VEKO_WATCHDOG_TIMEOUT);
}

int veko_watchdog_start(int timeout) {
    open_watchdog(timeout);
    if (g_s32WatchdogFd < 0) {
        return -1;
    }
    // Open means armed: from here on the watchdog is fed, or switched off.
    const int err = pthread_create(&g_stWatchdogThread, nullptr, veko_feed_watchdog_thread_handler, nullptr);
    if (err != 0) {
        g_stWatchdogThread = 0;
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "watchdog thread_create failed:%s\n", std::strerror(err));
        veko_watchdog_disable();
        return -1;
    }
    return 0;
}

void* veko_feed_watchdog_thread_handler(void*) {
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "start watchdog thread\n");
    for (;;) {
        int dummy = 0;
        if (seam_ioctl(g_s32WatchdogFd, WDIOC_KEEPALIVE, &dummy) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "Feed watchdog ERROR!\n");
        }
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "feed watchdog\n");
        sleep(VEKO_WATCHDOG_FEED_PERIOD);  // cancellation point
    }
    return nullptr;
}

int veko_watchdog_disable() {
    if (g_stWatchdogThread != 0) {
        // The feeder goes first: it must not feed a descriptor that is closed (or reused).
        pthread_cancel(g_stWatchdogThread);
        pthread_join(g_stWatchdogThread, nullptr);
        g_stWatchdogThread = 0;
    }
    if (g_s32WatchdogFd <= 0) {
        return 0;
    }
    int options = WDIOS_DISABLECARD;
    int ret = seam_ioctl(g_s32WatchdogFd, WDIOC_SETOPTIONS, &options);
    if (ret != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "Turn off the watchdog timer ERROR!\n");
    }
    seam_close(g_s32WatchdogFd);
    g_s32WatchdogFd = -1;
    return ret == 0 ? 0 : -1;
}
