// Owners of descriptors, FILE streams, mappings, cJSON trees and held POSIX mutexes.
#pragma once

#include <cjson/cJSON.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <utility>

// Deleter for FilePtr. unique_ptr never calls it for a null stream, so a failed fopen needs no
// check before the owner goes away.
struct FileCloser {
    void operator()(FILE* fp) const noexcept { std::fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Frees the whole cJSON tree through cJSON_Delete, including every child item.
struct CJsonDeleter {
    void operator()(cJSON* json) const noexcept { cJSON_Delete(json); }
};
using CJsonPtr = std::unique_ptr<cJSON, CJsonDeleter>;

// Gives text printed by cJSON back through cJSON_free, the library's own allocator, not through
// plain free.
struct CJsonFree {
    void operator()(char* text) const noexcept { cJSON_free(text); }
};
using CJsonText = std::unique_ptr<char, CJsonFree>;

// A file descriptor closed when the owner goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    // The source is left holding -1, so its destructor closes nothing and the descriptor is closed
    // exactly once.
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing. The caller then owns and must close the returned
    // descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the held descriptor, if any, and then takes fd. With no argument the owner ends up
    // empty.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Holds a POSIX mutex for the life of the owner.
class PthreadLock {
public:
    // Locks in the constructor and unlocks in the destructor. Neither call's return code is
    // checked.
    explicit PthreadLock(pthread_mutex_t& mutex) noexcept : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
    ~PthreadLock() { pthread_mutex_unlock(&mutex_); }
    PthreadLock(const PthreadLock&) = delete;
    PthreadLock& operator=(const PthreadLock&) = delete;

private:
    pthread_mutex_t& mutex_;
};
