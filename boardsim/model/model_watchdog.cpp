/*
 * Keeps the simulated watchdog's state in ModelState. Each open counts up and arms it, and each
 * close only counts down. The ioctl entry dispatches keepalive, set and get timeout, and enable or
 * disable. Values pass through the untyped argument with memcpy, so no alignment is assumed.
 */
#include "model_watchdog.h"

#include <linux/watchdog.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hwmodel {

namespace {

// Sets errno and returns -1, so each refusal is a single return.
int fail(int err) {
    errno = err;
    return -1;
}

int set_timeout(WatchdogState& w, void* arg) {
    int timeout = 0;
    std::memcpy(&timeout, arg, sizeof(timeout));
    // Example: 0 or 70000 is refused and the stored timeout stays unchanged, while 30 is stored.
    if (timeout < 1 || timeout > WATCHDOG_TIMEOUT_MAX) {
        std::fprintf(stderr, "hwmodel: watchdog timeout %d refused (1..%d)\n", timeout, WATCHDOG_TIMEOUT_MAX);
        return fail(EINVAL);
    }
    w.s32Timeout = timeout;
    // The accepted value is copied back, so the caller reads the timeout now in effect.
    std::memcpy(arg, &w.s32Timeout, sizeof(int));
    return 0;
}

int set_options(WatchdogState& w, void* arg) {
    int options = 0;
    std::memcpy(&options, arg, sizeof(options));
    // Only these exact values are accepted; zero, or both flags together (for example 3), is
    // refused.
    if (options == WDIOS_DISABLECARD) {
        w.s32Enabled = 0;
        return 0;
    }
    if (options == WDIOS_ENABLECARD) {
        w.s32Enabled = 1;
        return 0;
    }
    std::fprintf(stderr, "hwmodel: watchdog options 0x%X refused\n", static_cast<unsigned>(options));
    return fail(EINVAL);
}

}  // namespace

void model_watchdog_open(ModelState* pstState) {
    // Every open arms the device again, even one disabled through set-options.
    ++pstState->stWatchdog.s32Open;
    pstState->stWatchdog.s32Enabled = 1;
}

void model_watchdog_close(ModelState* pstState) {
    // The count never goes below zero, and the enabled flag is left as it is.
    if (pstState->stWatchdog.s32Open > 0) --pstState->stWatchdog.s32Open;
}

int model_watchdog_ioctl(ModelState* pstState, unsigned long request, void* arg) {
    WatchdogState& w = pstState->stWatchdog;
    if (request == WDIOC_KEEPALIVE) {
        ++w.u32Keepalives;
        // Keepalive reads no argument, so it is answered before the null check.
        w.u64LastKeepaliveMs = model_now_ms();
        return 0;
    }
    if (request != WDIOC_SETTIMEOUT && request != WDIOC_GETTIMEOUT && request != WDIOC_SETOPTIONS) {
        std::fprintf(stderr, "hwmodel: unknown watchdog request 0x%lX\n", request);
        return fail(ENOTTY);
    }
    // Unknown requests are refused before this check, so they report ENOTTY even with a null
    // argument.
    if (arg == nullptr) return fail(EFAULT);
    if (request == WDIOC_SETTIMEOUT) return set_timeout(w, arg);
    if (request == WDIOC_SETOPTIONS) return set_options(w, arg);
    // Only WDIOC_GETTIMEOUT reaches this point.
    std::memcpy(arg, &w.s32Timeout, sizeof(int));
    return 0;
}

}  // namespace hwmodel
