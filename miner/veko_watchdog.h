// The hardware watchdog (/dev/watchdog0) and its feeder thread.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr int VEKO_WATCHDOG_TIMEOUT = 120;  // seconds
constexpr unsigned VEKO_WATCHDOG_FEED_PERIOD = 10;  // seconds

extern int32_t g_s32WatchdogFd;
extern pthread_t g_stWatchdogThread;

// Opens the watchdog and sets its timeout. 0 / -1; a refused time-out leaves it open.
int veko_cfg_watchdog();
// Opens the watchdog, asks for timeout seconds and starts the feeder whenever the device is
// open, whether the time-out was taken or not (an open watchdog is armed). 0 when the feeder
// runs; -1 when the device cannot be opened, or the feeder cannot start (the watchdog is then
// switched off and closed).
int veko_watchdog_start(int timeout);
// Feeder thread body: keeps the watchdog alive every 10 s, for ever.
void* veko_feed_watchdog_thread_handler(void* arg);
// Stops the feeder, switches the watchdog off and closes it (exit path). 0 / -1.
int veko_watchdog_disable();
