#include "veko_watchdog.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <unistd.h>

#include "devseam.h"
#include "hwkit.h"

int32_t g_s32WatchdogFd = -1;
pthread_t g_stWatchdogThread = 0;

int veko_cfg_watchdog() {
    g_s32WatchdogFd = seam_open(SEAM_DEV_WATCHDOG, O_RDWR);
    if (g_s32WatchdogFd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "Open Watchdog ERROR!\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0,
                    "*********************************************************Enter Set dog\n");
    int timeout = VEKO_WATCHDOG_TIMEOUT;
    if (seam_ioctl(g_s32WatchdogFd, WDIOC_SETTIMEOUT, &timeout) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "Set watchdog timeout ERROR!\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "The timeout was set to %d seconds\n", timeout);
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
