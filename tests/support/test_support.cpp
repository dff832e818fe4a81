/*
 * Implements the shared test helpers: whole-file reading and writing, polling a condition every 20
 * ms, counting substrings, and running veko as a child process. VekoProcess forks and execs the
 * veko binary next to the test executable. stop() and ended() share pid_, and each sets it to -1
 * once the child is reaped, so later calls return at once.
 */
#include "test_support.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (!parent.empty()) {
        std::filesystem::create_directories(parent, ec);
    }
    std::ofstream(path, std::ios::trunc) << text;
}

// After the deadline cond is asked once more, so a condition that became true during the last 20
// ms sleep still counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return cond();
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // The next search starts at pos + 1, so overlapping matches count: "aa" occurs twice in "aaa".
    for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) {
        ++n;
    }
    return n;
}

namespace {

std::string veko_path() {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (self.parent_path() / "veko").string();
}

}  // namespace

VekoProcess::VekoProcess(std::vector<std::string> args) {
    const std::string path = veko_path();
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    // Only the child gets 0 from fork; _exit(127) runs only if execv returns, and it skips the
    // destructors and stdio flushing inherited from the parent.
    if (pid_ == 0) {
        execv(path.c_str(), argv.data());
        _exit(127);
    }
}

VekoProcess::~VekoProcess() { stop(); }

void VekoProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!ended(std::chrono::seconds(10))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

bool VekoProcess::ended(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    // WNOHANG keeps each poll from blocking; waitpid returns pid_ only once the child has ended
    // and been reaped.
    if (wait_for([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, limit)) {
        pid_ = -1;
        return true;
    }
    return false;
}
