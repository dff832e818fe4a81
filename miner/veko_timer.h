// One-shot and periodic timers whose handlers run on a thread of their own.
#pragma once

#include <cstdint>

constexpr uint32_t VEKO_TIMER_CREATED = 1u << 0;
constexpr uint32_t VEKO_TIMER_ONE_SHOT = 1u << 1;
constexpr int VEKO_TIMER_MAX = 16;  // timers the facility can hold

struct VEKO_TIMER_S;
using VEKO_TIMER_HANDLER = void (*)(VEKO_TIMER_S* timer);

// The record must live as long as the process (the daemon's timers are globals).
struct VEKO_TIMER_S {
    int32_t s32Handle = -1;                 // slot of the facility, set by create
    VEKO_TIMER_HANDLER pfnHandler = nullptr;
    uint32_t u32Seconds = 0;
    uint32_t u32Flags = 0;                  // VEKO_TIMER_CREATED, VEKO_TIMER_ONE_SHOT
};

// Create: starts the timer's thread, disarmed; sets VEKO_TIMER_CREATED. 0, or -1 with errno set.
int veko_timer_create(VEKO_TIMER_S* timer);
// Arms it: first expiry after u32Seconds, then every u32Seconds unless one-shot. A
// re-arm replaces the pending expiry; zero seconds disarms. 0 / -1.
int veko_timer_modify(VEKO_TIMER_S* timer);
// Disarms it; a handler not yet started for an expiry before the stop is not called. 0 / -1.
int veko_timer_stop(VEKO_TIMER_S* timer);

// Seconds on the monotonic clock (since boot): the clock of every interval the daemon
// measures. A step of the wall clock never moves it; times shown to people stay wall-clock.
long veko_timer_uptime_seconds();
