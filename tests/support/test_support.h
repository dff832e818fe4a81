// Small helpers shared by the test binaries: whole files, waiting for a condition, counting.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

// The whole file as text; empty when it cannot be read.
std::string read_file(const std::string& path);
// Replaces the file's contents; creates its folder when missing.
void write_file(const std::string& path, const std::string& text);
// Polls cond until it holds or the limit passes; the last answer of cond.
bool wait_for(const std::function<bool()>& cond,
              std::chrono::milliseconds limit = std::chrono::seconds(10));
// How often what occurs in text (overlapping occurrences count).
size_t count_of(const std::string& text, const std::string& what);

// veko from the test binary's own folder, started with args ("1", "12", "4" by default);
// stopped with SIGTERM (SIGKILL when it does not end within 10 s) by stop() or the destructor.
class VekoProcess {
public:
    explicit VekoProcess(std::vector<std::string> args = {"1", "12", "4"});
    ~VekoProcess();
    VekoProcess(const VekoProcess&) = delete;
    VekoProcess& operator=(const VekoProcess&) = delete;
    void stop();
    // True once the process has ended by itself within limit.
    bool ended(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
};
