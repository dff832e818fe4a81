// Small helpers of the libhwkit tests: a temporary folder and whole-file reads and writes.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

class TempDir {
public:
    TempDir() {
        std::string templ = (std::filesystem::temp_directory_path() / "hwkit-test-XXXXXX").string();
        if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

#include <gtest/gtest.h>

#include "hwkit.h"

// Points the log at a file of its own in /tmp/log (the board's); settings lines come after
// "file=". The settings file lives in a fresh temporary folder.
class LogFixture : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(configure("level=2\n"), 0); }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove(log_, ec);
        for (int i = 1; i <= 10; ++i) std::filesystem::remove(log_ + "." + std::to_string(i), ec);
    }

    int configure(const std::string& settings) {
        write_file(cfg_, "file=" + log_ + "\n" + settings);
        return hwkit_log_cfg_analysis(cfg_.c_str());
    }

    TempDir dir_;
    const std::string log_ = "/tmp/log/" + std::filesystem::path(dir_.path()).filename().string() + ".log";
    const std::string cfg_ = dir_.file("cfg_log.txt");
};
