/*
 * Sleeps the retry pause that the failure count calls for, doubling from the first pause and
 * capped at the maximum.
 */
#include "netretry.h"

#include <time.h>

#include <cerrno>

namespace nethelp {

void RetryPause::wait() const {
    int ms = first_;
    // Three failures with first_ 10 give 10, 20, then 40 ms; zero or one failure leaves first_.
    for (uint64_t n = 1; n < failures_.total() && ms < max_; ++n) {
        ms *= 2;
    }
    if (ms > max_) {
        ms = max_;
    }
    timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000};
    // After a signal, nanosleep leaves the unslept time in pause, so the loop sleeps only the
    // rest.
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace nethelp
