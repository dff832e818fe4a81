/*
 * Records every call the pool client makes to the DAG hand-over, with a copy of its package and
 * the time of the call, in one list under a mutex. Readers take the count, the last call or a copy
 * of all. wait_beyond sleeps on the condition variable until the list grows.
 */
#include "dag_double.h"

#include <condition_variable>
#include <mutex>

namespace {

std::mutex g_mutex;
std::condition_variable g_cond;
std::vector<dag_double::Call> g_calls;

}  // namespace

// The pool client's reference to axi_dag_process is bound here by the linker.
extern "C" int __wrap__Z15axi_dag_processP11WORK_PACK_S(WORK_PACK_S* pack) {
    // The time is taken before locking, so a wait for the mutex is not added to the latency the
    // benchmark measures.
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(g_mutex);
        g_calls.push_back({*pack, now});
    }
    g_cond.notify_all();
    return 0;
}

namespace dag_double {

size_t count() {
    std::lock_guard lock(g_mutex);
    return g_calls.size();
}

Call last() {
    std::lock_guard lock(g_mutex);
    return g_calls.empty() ? Call{} : g_calls.back();
}

std::vector<Call> calls() {
    std::lock_guard lock(g_mutex);
    return g_calls;
}

bool wait_beyond(size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(g_mutex);
    return g_cond.wait_for(lock, limit, [&] { return g_calls.size() > seen; });
}

}  // namespace dag_double
