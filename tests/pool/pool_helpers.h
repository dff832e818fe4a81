// Helpers of the pool client tests: the test pool as a child process with its HTTP
// control port, a socket pair standing in for the pool connection, the client's log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "owners.h"
#include "test_support.h"

namespace pooltest {

using namespace std::chrono_literals;


// The test pool on 127.0.0.1 with ports chosen at run time; ended with the object.
class TestPool {
public:
    // Extra command-line flags, e.g. {"--push-interval", "0"}. Check ok() afterwards.
    explicit TestPool(const std::vector<std::string>& flags);
    ~TestPool();
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;

    bool ok() const { return port_ > 0 && statsPort_ > 0; }
    int port() const { return port_; }
    // The reply body of an HTTP request to the control port ("" on failure).
    std::string http(const char* method, const char* path, const std::string& body = "") const;
    CJsonPtr stats() const;
    // One number of GET /stats; -1 when missing.
    double stat(const char* name) const;
    // Text member of the current work ("header", "seed", "boundary"); "" when missing.
    std::string work(const char* name) const;
    std::string log() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int statsPort_ = 0;
};

// Points g_s32ServerFd at one end of a socket pair and reads what the client writes there.
class PoolPeer {
public:
    PoolPeer();
    ~PoolPeer();
    PoolPeer(const PoolPeer&) = delete;
    PoolPeer& operator=(const PoolPeer&) = delete;
    // Everything written so far, waiting up to limit for at least one byte.
    std::string take(std::chrono::milliseconds limit = 200ms);

private:
    UniqueFd peer_;
};

// Sets the log level to debug with room for long runs, and empties the log.
void log_reset();
// The client's log so far.
std::string log_text();
bool log_has(const std::string& what, size_t times = 1);

// "0x" and 64 hex digits: a distinct made-up hash per number.
std::string hash_text(unsigned number, char fill = 'a');

}  // namespace pooltest
