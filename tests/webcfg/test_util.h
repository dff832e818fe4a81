// Files and the log of a test binary running on a simulated board.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "hwkit.h"
#include "owners.h"

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_text(const std::string& path, const std::string& text) {
    mkdir("/mnt/etc", 0755);
    std::ofstream(path, std::ios::trunc) << text;
}

inline bool file_exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

// The test binary's own log, /tmp/log/<program>.log.
inline std::string log_path() {
    return std::string("/tmp/log/") + program_invocation_short_name + ".log";
}

// Empties the log and lets debug lines through.
inline void clear_log() {
    write_text("/tmp/cfg_log_debug.txt", "level=3\n");
    hwkit_log_cfg_analysis("/tmp/cfg_log_debug.txt");
    std::ofstream(log_path(), std::ios::trunc).flush();
}

inline bool log_has(const std::string& what) {
    return read_text(log_path()).find(what) != std::string::npos;
}

inline CJsonPtr read_json(const std::string& path) {
    return CJsonPtr(cJSON_Parse(read_text(path).c_str()));
}
