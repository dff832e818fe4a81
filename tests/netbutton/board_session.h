// A simulated board driven from the host: boots it with an idle program, runs commands in
// it and on its LAN, starts lunet and a stand-in veko, reads its files and log.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>
#include "test_support.h"

namespace boardtest {

struct CmdResult {
    int status = -1;
    std::string out;  // standard output and error
};

// Runs argv on the host and collects its output. Status 128 + signal when killed.
CmdResult run(const std::vector<std::string>& argv);


class BoardSession {
public:
    // A fresh board named after the test; removed again when the test passed.
    explicit BoardSession(const std::string& name);
    ~BoardSession();
    BoardSession(const BoardSession&) = delete;
    BoardSession& operator=(const BoardSession&) = delete;

    // Boots the board; false when it did not come up.
    bool boot();
    const std::string& dir() const { return dir_; }

    CmdResult exec(const std::vector<std::string>& argv) const;
    CmdResult sh(const std::string& script) const { return exec({"sh", "-c", script}); }
    CmdResult ctl(const std::vector<std::string>& args) const;
    CmdResult lan(const std::vector<std::string>& argv) const;
    // Starts a LAN command in the background; its output goes to the returned file.
    std::string lan_background(const std::vector<std::string>& argv, const std::string& out_name);

    // Sets the boot environment's MAC-written mark.
    bool set_mac_written() const;
    // The network file on the board's flash ("" when missing) and writes it.
    std::string network_file() const;
    void write_network_file(const std::string& text) const;

    // Starts lunet with its arguments in the background (stopping a running one first)
    // and a stand-in veko process.
    void start_lunet(const std::vector<std::string>& args = {"1"});
    void stop_lunet();
    bool lunet_running() const;
    bool veko_running() const;
    std::string log() const;
    // Waits until the lunet log holds text (times times).
    bool wait_log(const std::string& text, std::chrono::milliseconds limit, size_t times = 1) const;
    // eth0's IPv4 address ("" when none).
    std::string board_ip() const;

    // Hardware state as JSON text.
    std::string status() const;

private:
    void spawn_background(const std::vector<std::string>& argv, const std::string& out_path);

    std::string dir_;
    std::vector<pid_t> background_;
    bool booted_ = false;
};


}  // namespace boardtest
