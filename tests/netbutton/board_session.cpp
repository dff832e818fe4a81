/*
 * Drives one simulated board through the simulator binary for a test, building each simulator
 * command line from the board directory. Short commands go through run(), which spawns the
 * command, collects its merged output and waits for it. Long-lived ones go through
 * spawn_background(), which sends output to a file and records the pid so the destructor can end
 * it. The constructor stops and recreates the board, and boot() must come before commands that
 * need a running board. The destructor saves the log on failure, stops the board, then ends
 * background processes and deletes the directory only when the test passed.
 */
#include "board_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include "test_support.h"

extern char** environ;

namespace boardtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The pointers borrow the strings' buffers, so argv must outlive the returned vector; the trailing
// nullptr ends the list as posix_spawnp requires.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

std::vector<std::string> board_args(const std::string& dir) {
    // The board's own program is a long sleep, so the board stays up until it is stopped; the
    // source and build trees are shared into it.
    return {BOARDSIM_BIN, "run", dir, "--share", SOURCE_DIR, "--share", BINARY_DIR, "--", "sleep", "100000"};
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

CmdResult run(const std::vector<std::string>& argv) {
    CmdResult res;
    std::array<int, 2> fds{};
    // O_CLOEXEC keeps the read end out of the child; dup2 onto fds 1 and 2 gives the child
    // inheritable copies of the write end. On failure the result keeps status -1 and empty output.
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        return res;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    std::vector<char*> args = c_argv(argv);
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed before reading, or read would never see end-of-file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return res;
    }
    std::array<char, 4096> buf{};
    ssize_t n = 0;
    // Reads until every holder of the write end has closed it, which includes any process the
    // command left running with inherited output.
    while ((n = read(fds[0], buf.data(), buf.size())) > 0) {
        res.out.append(buf.data(), static_cast<size_t>(n));
    }
    close(fds[0]);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child killed by signal 9 gives 128 + 9 = 137.
    res.status = WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : WEXITSTATUS(wstatus);
    return res;
}

BoardSession::BoardSession(const std::string& name) : dir_(std::string(BINARY_DIR) + "/test-boards/" + name) {
    // A board left running in the same directory by an earlier run is stopped before its files are
    // removed.
    run({BOARDSIM_BIN, "stop", dir_});
    fs::remove_all(dir_);
    run({BOARDSIM_BIN, "init", dir_});
}

BoardSession::~BoardSession() {
    // The log must be saved before the stop, since log() reads it through the running board's
    // /proc root.
    if (booted_ && ::testing::Test::HasFailure()) {
        std::ofstream(dir_ + "/lunet.log") << log();
    }
    if (booted_) {
        run({BOARDSIM_BIN, "stop", dir_});
    }
    // Each recorded process gets SIGTERM and is then reaped.
    for (pid_t pid : background_) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    if (!::testing::Test::HasFailure()) {
        fs::remove_all(dir_);
    } else {
        std::fprintf(stderr, "board kept in %s\n", dir_.c_str());
    }
}

void BoardSession::spawn_background(const std::vector<std::string>& argv, const std::string& out_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The file actions run in order: stdout is opened first, so stderr duplicates the file. A
    // failed spawn records no pid.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    std::vector<char*> args = c_argv(argv);
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
        background_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&actions);
}

bool BoardSession::boot() {
    spawn_background(board_args(dir_), dir_ + "/run.txt");
    // The board counts as up only once both pid files exist within 10 s.
    booted_ = wait_for([this] { return fs::exists(dir_ + "/hw/board.pid") && fs::exists(dir_ + "/hw/lan.pid"); },
                       10s);
    return booted_;
}

CmdResult BoardSession::exec(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {BOARDSIM_BIN, "exec", dir_, "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run(full);
}

CmdResult BoardSession::ctl(const std::vector<std::string>& args) const {
    std::vector<std::string> full = {BOARDSIM_BIN, "ctl", dir_};
    full.insert(full.end(), args.begin(), args.end());
    return run(full);
}

CmdResult BoardSession::lan(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"lan", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return ctl(full);
}

std::string BoardSession::lan_background(const std::vector<std::string>& argv, const std::string& out_name) {
    std::vector<std::string> full = {BOARDSIM_BIN, "ctl", dir_, "lan", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    const std::string out = dir_ + "/" + out_name;
    spawn_background(full, out);
    return out;
}

bool BoardSession::set_mac_written() const { return exec({"fw_setenv", "mac_write", "1"}).status == 0; }

std::string BoardSession::network_file() const { return read_text(dir_ + "/flash/etc/page_network_params.json"); }

void BoardSession::write_network_file(const std::string& text) const {
    fs::create_directories(dir_ + "/flash/etc");
    std::ofstream(dir_ + "/flash/etc/page_network_params.json", std::ios::trunc) << text;
}

void BoardSession::start_lunet(const std::vector<std::string>& args) {
    stop_lunet();
    // Old log files are removed so that wait_log counts only lines from this run.
    sh("rm -f /tmp/log/lunet.log*");
    if (!veko_running()) {
        // A copy of sleep named veko lets pidof find a process by that name.
        spawn_background({BOARDSIM_BIN, "exec", dir_, "--", "sh", "-c", "cp /bin/sleep /tmp/veko && exec /tmp/veko 100000"},
                         dir_ + "/veko.txt");
        wait_for([this] { return veko_running(); }, 5s);
    }
    // Real-time scheduling (not passed on to its children) so that lunet times the button
    // edges within a millisecond while other tests keep the machine busy.
    std::vector<std::string> argv = {BOARDSIM_BIN, "exec", dir_, "--", "chrt", "-f", "-R", "5", LUNET_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    spawn_background(argv, dir_ + "/lunet.txt");
}

void BoardSession::stop_lunet() {
    // killall only fails when nothing is running; the wait then returns at once.
    exec({"killall", "lunet"});
    wait_for([this] { return !lunet_running(); }, 5s);
}

bool BoardSession::lunet_running() const { return exec({"busybox", "pidof", "lunet"}).status == 0; }

bool BoardSession::veko_running() const { return exec({"busybox", "pidof", "veko"}).status == 0; }

// Read through the board's root as its init sees it: no process is started for it.
std::string BoardSession::log() const {
    const std::string pid = read_text(dir_ + "/hw/board.pid");
    return read_text("/proc/" + pid.substr(0, pid.find('\n')) + "/root/tmp/log/lunet.log");
}

bool BoardSession::wait_log(const std::string& text, std::chrono::milliseconds limit, size_t times) const {
    return wait_for([&] { return count_of(log(), text) >= times; }, limit);
}

std::string BoardSession::board_ip() const {
    // Only the first line is kept; with no address the output is empty and so is the result.
    const std::string out = sh("ip -4 -o addr show dev eth0 | awk '{print $4}' | cut -d/ -f1").out;
    return out.substr(0, out.find('\n'));
}

std::string BoardSession::status() const { return ctl({"status"}).out; }

}  // namespace boardtest
