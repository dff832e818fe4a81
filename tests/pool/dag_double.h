// Stand-in for the DAG hand-over point in the pool tests: the pool client's calls of
// axi_dag_process land here (linked with --wrap) and are recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "veko_server.h"

namespace dag_double {

struct Call {
    WORK_PACK_S stPack;
    std::chrono::steady_clock::time_point tWhen;
};

// Calls so far.
size_t count();
// The latest call (a zero record before the first).
Call last();
// Every call so far, oldest first.
std::vector<Call> calls();
// Waits until more than `seen` calls were made; false on time-out.
bool wait_beyond(size_t seen, std::chrono::milliseconds limit);

}  // namespace dag_double
