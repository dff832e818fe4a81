// hwmodel::model_now_ms of this program, wrapped (-Wl,--wrap): the model's own clock moved by
// an offset, or held.
#include "model_clock.h"

#include <algorithm>
#include <mutex>

// The model's clock (hwmodel::model_now_ms) and its replacement in this program.
extern "C" uint64_t __real__ZN7hwmodel12model_now_msEv();
extern "C" uint64_t __wrap__ZN7hwmodel12model_now_msEv();

namespace {

std::mutex g_mutex;
bool g_held = false;
uint64_t g_heldMs = 0;
uint64_t g_offsetMs = 0;  // added to the real clock while it runs

uint64_t running_ms() {
    return __real__ZN7hwmodel12model_now_msEv() + g_offsetMs;
}

}  // namespace

extern "C" uint64_t __wrap__ZN7hwmodel12model_now_msEv() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_held ? g_heldMs : running_ms();
}

namespace modelclock {

void hold() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_held) return;
    g_heldMs = running_ms();
    g_held = true;
}

void advance(uint64_t ms) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_held) g_heldMs += ms;
}

void release() {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (!g_held) return;
    const uint64_t real = __real__ZN7hwmodel12model_now_msEv();
    g_offsetMs = std::max(g_heldMs, real + g_offsetMs) - real;
    g_held = false;
}

}  // namespace modelclock
