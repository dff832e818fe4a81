#include "veko_timer.h"

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "hwkit.h"

namespace {

using Clock = std::chrono::steady_clock;

// One timer: its thread waits for the deadline and calls the handler with the lock
// released, so the handler may re-arm or stop its own timer. Slots are never freed, so a
// late handler thread never touches released memory.
struct TimerSlot {
    std::mutex mutex;
    std::condition_variable cond;
    bool used = false;
    bool armed = false;
    Clock::time_point deadline;
    Clock::duration interval{};  // zero for a one-shot timer
    VEKO_TIMER_S* record = nullptr;
};

std::array<TimerSlot, VEKO_TIMER_MAX> g_astSlots;
std::mutex g_slotsMutex;

void* timer_thread(void* arg) {
    TimerSlot& slot = *static_cast<TimerSlot*>(arg);
    std::unique_lock lock(slot.mutex);
    for (;;) {
        if (!slot.armed) {
            slot.cond.wait(lock);
            continue;
        }
        if (slot.cond.wait_until(lock, slot.deadline) != std::cv_status::timeout ||
            !slot.armed || Clock::now() < slot.deadline) {
            continue;  // re-armed, stopped or woken early: look again
        }
        if (slot.interval == Clock::duration::zero()) {
            slot.armed = false;
        } else {
            slot.deadline += slot.interval;
        }
        VEKO_TIMER_S* record = slot.record;
        lock.unlock();
        if (record->pfnHandler != nullptr) {
            record->pfnHandler(record);
        }
        lock.lock();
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

}  // namespace

int veko_timer_create(VEKO_TIMER_S* timer) {
    if (timer == nullptr) {
        return -1;
    }
    std::lock_guard slotsLock(g_slotsMutex);
    for (size_t i = 0; i < g_astSlots.size(); ++i) {
        TimerSlot& slot = g_astSlots[i];
        if (slot.used) {
            continue;
        }
        {
            std::lock_guard lock(slot.mutex);
            slot.armed = false;
            slot.record = timer;
        }
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        int err = pthread_create(&thread, &attr, timer_thread, &slot);
        pthread_attr_destroy(&attr);
        if (err != 0) {
            break;
        }
        slot.used = true;
        timer->s32Handle = static_cast<int32_t>(i);
        timer->u32Flags |= VEKO_TIMER_CREATED;
        return 0;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "create timer %p failed\n", static_cast<void*>(timer));
    return -1;
}

int veko_timer_modify(VEKO_TIMER_S* timer) {
    TimerSlot* slot = slot_of(timer);
    if (slot == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "timer %p isn't create, can't modify\n",
                        static_cast<void*>(timer));
        return -1;
    }
    const auto period = std::chrono::seconds(timer->u32Seconds);
    {
        std::lock_guard lock(slot->mutex);
        slot->record = timer;
        slot->deadline = Clock::now() + period;
        slot->interval = (timer->u32Flags & VEKO_TIMER_ONE_SHOT) != 0 ? Clock::duration::zero()
                                                                       : Clock::duration(period);
        slot->armed = timer->u32Seconds != 0;  // zero seconds disarms, as for an interval timer
    }
    slot->cond.notify_all();
    return 0;
}

int veko_timer_stop(VEKO_TIMER_S* timer) {
    TimerSlot* slot = slot_of(timer);
    if (slot == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "timer %p isn't create, can't stop\n",
                        static_cast<void*>(timer));
        return -1;
    }
    {
        std::lock_guard lock(slot->mutex);
        slot->armed = false;
    }
    slot->cond.notify_all();
    return 0;
}
