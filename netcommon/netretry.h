// Receive loops that meet errors: a pause that grows while the errors go on, and log
// lines thinned out so that a flood of errors or dropped messages leaves a few.
#pragma once

#include <cstdint>

namespace nethelp {

// The pauses of the daemons' receive loops after a failed receive.
constexpr int RECV_RETRY_FIRST_MS = 10;
constexpr int RECV_RETRY_MAX_MS = 5000;

// Logs the first of a run of events and then those whose number is a power of two.
class LogThinner {
public:
    // Counts one event; true when it is to be logged.
    bool count() {
        ++n_;
        return (n_ & (n_ - 1)) == 0;
    }
    uint64_t total() const { return n_; }
    void reset() { n_ = 0; }

private:
    uint64_t n_ = 0;
};

// The pause before retrying an operation that failed: firstMs after the first failure,
// doubling while the failures go on, at most maxMs; a success starts again from firstMs.
class RetryPause {
public:
    RetryPause(int firstMs, int maxMs) : first_(firstMs), max_(maxMs) {}
    // Counts a failure; true when it is to be logged (LogThinner).
    bool failed() { return failures_.count(); }
    // Sleeps the pause that the failures counted so far call for.
    void wait() const;
    void succeeded() { failures_.reset(); }
    uint64_t failures() const { return failures_.total(); }

private:
    int first_;
    int max_;
    LogThinner failures_;
};

}  // namespace nethelp
