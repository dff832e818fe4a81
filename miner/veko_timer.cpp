#include "veko_timer.h"

#include <pthread.h>
#include <time.h>

#include <array>
#include <cerrno>

#include "hwkit.h"

namespace {

// One timer: its thread waits for the deadline and calls the handler with the lock
// released, so the handler may re-arm or stop its own timer. Slots are plain POSIX
// objects that are never destroyed, so a handler thread still running at process exit or
// after a stop never touches released state.
struct TimerSlot {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;           // on CLOCK_MONOTONIC, set up when the slot is taken
    bool used = false;
    bool armed = false;
    timespec deadline{};
    time_t interval = 0;           // seconds; zero for a one-shot timer
    VEKO_TIMER_S* record = nullptr;
};

std::array<TimerSlot, VEKO_TIMER_MAX> g_astSlots;
pthread_mutex_t g_slotsMutex = PTHREAD_MUTEX_INITIALIZER;

timespec monotonic_now() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

bool reached(const timespec& deadline) {
    const timespec now = monotonic_now();
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

void* timer_thread(void* arg) {
    TimerSlot& slot = *static_cast<TimerSlot*>(arg);
    pthread_mutex_lock(&slot.mutex);
    for (;;) {
        if (!slot.armed) {
            pthread_cond_wait(&slot.cond, &slot.mutex);
            continue;
        }
        if (!reached(slot.deadline)) {
            pthread_cond_timedwait(&slot.cond, &slot.mutex, &slot.deadline);
            continue;  // expired, re-armed, stopped or woken early: look again
        }
        if (slot.interval == 0) {
            slot.armed = false;
        } else {
            slot.deadline.tv_sec += slot.interval;
        }
        VEKO_TIMER_S* record = slot.record;
        pthread_mutex_unlock(&slot.mutex);
        if (record->pfnHandler != nullptr) {
            record->pfnHandler(record);
        }
        pthread_mutex_lock(&slot.mutex);
    }
    return nullptr;
}

TimerSlot* slot_of(const VEKO_TIMER_S* timer) {
    if (timer == nullptr || (timer->u32Flags & VEKO_TIMER_CREATED) == 0 || timer->s32Handle < 0 ||
        timer->s32Handle >= VEKO_TIMER_MAX) {
        return nullptr;
    }
    return &g_astSlots[static_cast<size_t>(timer->s32Handle)];
}

int slot_start(TimerSlot& slot, VEKO_TIMER_S* timer) {
    pthread_condattr_t cattr;
    pthread_condattr_init(&cattr);
    pthread_condattr_setclock(&cattr, CLOCK_MONOTONIC);
    int err = pthread_cond_init(&slot.cond, &cattr);
    pthread_condattr_destroy(&cattr);
    if (err != 0) {
        return err;
    }
    slot.armed = false;
    slot.record = timer;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    err = pthread_create(&thread, &attr, timer_thread, &slot);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        pthread_cond_destroy(&slot.cond);
    }
    return err;
}

}  // namespace

int veko_timer_create(VEKO_TIMER_S* timer) {
    if (timer == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&g_slotsMutex);
    int handle = -1;
    int err = EAGAIN;  // every slot taken
    for (size_t i = 0; i < g_astSlots.size(); ++i) {
        if (g_astSlots[i].used) {
            continue;
        }
        err = slot_start(g_astSlots[i], timer);
        if (err == 0) {
            g_astSlots[i].used = true;
            handle = static_cast<int>(i);
        }
        break;
    }
    pthread_mutex_unlock(&g_slotsMutex);
    if (handle < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "create timer %p failed\n", static_cast<void*>(timer));
        errno = err;  // for the caller's log line
        return -1;
    }
    timer->s32Handle = handle;
    timer->u32Flags |= VEKO_TIMER_CREATED;
    return 0;
}

int veko_timer_modify(VEKO_TIMER_S* timer) {
    TimerSlot* slot = slot_of(timer);
    if (slot == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "timer %p isn't create, can't modify\n",
                        static_cast<void*>(timer));
        return -1;
    }
    const time_t seconds = static_cast<time_t>(timer->u32Seconds);
    pthread_mutex_lock(&slot->mutex);
    slot->record = timer;
    slot->deadline = monotonic_now();
    slot->deadline.tv_sec += seconds;
    slot->interval = (timer->u32Flags & VEKO_TIMER_ONE_SHOT) != 0 ? 0 : seconds;
    slot->armed = seconds != 0;  // zero seconds disarms, as for an interval timer
    pthread_cond_broadcast(&slot->cond);
    pthread_mutex_unlock(&slot->mutex);
    return 0;
}

int veko_timer_stop(VEKO_TIMER_S* timer) {
    TimerSlot* slot = slot_of(timer);
    if (slot == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "timer %p isn't create, can't stop\n",
                        static_cast<void*>(timer));
        return -1;
    }
    pthread_mutex_lock(&slot->mutex);
    slot->armed = false;
    pthread_cond_broadcast(&slot->cond);
    pthread_mutex_unlock(&slot->mutex);
    return 0;
}

long veko_timer_uptime_seconds() {
    return static_cast<long>(monotonic_now().tv_sec);
}
