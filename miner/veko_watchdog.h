// The hardware watchdog (/dev/watchdog0) and its feeder thread.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr int VEKO_WATCHDOG_TIMEOUT = 120;  // seconds
constexpr unsigned VEKO_WATCHDOG_FEED_PERIOD = 10;  // seconds

extern int32_t g_s32WatchdogFd;
extern pthread_t g_stWatchdogThread;

// Opens the watchdog and sets its timeout. 0 / -1.
int veko_cfg_watchdog();
// Feeder thread body: keeps the watchdog alive every 10 s, for ever.
void* veko_feed_watchdog_thread_handler(void* arg);
// Switches the watchdog off and closes it (exit path). 0 / -1.
int veko_watchdog_disable();
