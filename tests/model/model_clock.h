// The board model's clock in a test program that links model_clock (the model linked into the
// program itself, not reached through libhwkit.so): the real monotonic clock, until a test
// holds it. While held it stands still and moves only when the test advances it, so what
// the model does over time (flood periods, DAG runs, DRAM decay) cannot race a busy machine.
#pragma once

#include <cstdint>

namespace modelclock {

// Stops the model's clock where it is now.
void hold();
// Moves a held clock forward by ms.
void advance(uint64_t ms);
// Lets the clock run again from where it stands (it never goes back).
void release();

// Holds the clock for a scope.
class Hold {
public:
    Hold() { hold(); }
    ~Hold() { release(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

}  // namespace modelclock
