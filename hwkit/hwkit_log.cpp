// Logging: one file per program with size-bounded rotation, settings from a key=value file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>

#include "hwkit.h"
#include "hwkit_kv.h"
#include "owners.h"

namespace {

constexpr size_t kEntryLen = 4096;  // one log entry, prefix and line end included
constexpr size_t kPathLen = 128;
constexpr size_t kProgramLen = 64;
constexpr size_t kCfgLineLen = 256;
constexpr size_t kCfgMaxBytes = 64 * 1024;  // the settings file is read up to this size
constexpr std::string_view kDefaultDir = "/tmp/log";
// The only folders a log file may live in, directly (no sub-folders).
constexpr std::array<std::string_view, 2> kLogDirs{kDefaultDir, "/mnt/log"};
constexpr int kMinSize = 4 * 1024;
constexpr int kMaxSize = 64 * 1024 * 1024;
constexpr int kMaxRotate = 9;
constexpr std::string_view kTruncMark = "...[truncated]\n";

struct LogSettings {
    int level = HWKIT_LOG_INFO;
    std::array<char, kPathLen> file{};  // empty: /tmp/log/<program>.log
    int maxSize = 1024 * 1024;
    int rotate = 2;
    int console = 0;
    int jobPrintk = 0;
    int intPrintk = 0;
};

struct IntKey {
    std::string_view name;
    int min;
    int max;
    int LogSettings::*field;
};

constexpr std::array kIntKeys{
    IntKey{"level", HWKIT_LOG_ERROR, HWKIT_LOG_DEBUG, &LogSettings::level},
    IntKey{"max_size", kMinSize, kMaxSize, &LogSettings::maxSize},
    IntKey{"rotate", 0, kMaxRotate, &LogSettings::rotate},
    IntKey{"console", 0, 1, &LogSettings::console},
    IntKey{"job_printk", 0, 1, &LogSettings::jobPrintk},
    IntKey{"int_printk", 0, 1, &LogSettings::intPrintk},
};

struct LogState {
    std::mutex mutex;
    LogSettings cfg;
    int fd = -1;
    bool lineOpen = false;  // the last entry did not end its line
};

LogState g_log;
// Copy of g_log.cfg.level, read without the lock to drop filtered entries early.
std::atomic<int> g_level{HWKIT_LOG_INFO};

// The file the entries go to: the configured one or /tmp/log/<program>.log.
void log_path(const LogSettings& cfg, std::array<char, kPathLen + 16>& out) {
    if (cfg.file[0] != '\0') {
        std::snprintf(out.data(), out.size(), "%s", cfg.file.data());
        return;
    }
    const char* program = program_invocation_short_name;
    if (program == nullptr || program[0] == '\0') program = "hwkit";
    std::snprintf(out.data(), out.size(), "%.*s/%.*s.log", static_cast<int>(kDefaultDir.size()),
                  kDefaultDir.data(), static_cast<int>(kProgramLen), program);
}

// Splits a log path into its folder and its file name; false when the folder is not one of
// kLogDirs or the name is not a plain file name (empty, ".", "..", or holding a '/').
bool split_log_path(std::string_view path, std::string_view& dir, std::string_view& name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return false;
    dir = path.substr(0, slash);
    name = path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return false;
    return std::find(kLogDirs.begin(), kLogDirs.end(), dir) != kLogDirs.end();
}

// The log folder, opened without following a link; created when missing. -1 on failure.
UniqueFd open_log_dir(std::string_view dir) {
    std::array<char, kPathLen> path{};
    std::snprintf(path.data(), path.size(), "%.*s", static_cast<int>(dir.size()), dir.data());
    ::mkdir(path.data(), 0755);
    return UniqueFd(::open(path.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

void close_log(LogState& st) {
    if (st.fd >= 0) ::close(st.fd);
    st.fd = -1;
}

// Opens the log file for appending: in its folder, never through a link, and only a regular
// file. -1 when that is not possible.
int open_log(const LogSettings& cfg) {
    std::array<char, kPathLen + 16> path{};
    log_path(cfg, path);
    std::string_view dirName;
    std::string_view name;
    if (!split_log_path(path.data(), dirName, name)) return -1;
    const UniqueFd dir = open_log_dir(dirName);
    if (!dir) return -1;
    UniqueFd fd(::openat(dir.get(), name.data(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, 0644));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (fd.get() <= STDERR_FILENO) {
        // Standard streams were closed: keep the log off descriptors 0..2.
        UniqueFd moved(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (moved.get() < 0) return -1;
        return moved.release();
    }
    return fd.release();
}

// Shifts name -> name.1 -> ... -> name.keep inside the log folder; the oldest is dropped.
// keep 0 just removes name. Renames and removals never leave the folder.
void rotate_files(const char* path, int keep) {
    std::string_view dirName;
    std::string_view name;
    if (!split_log_path(path, dirName, name)) return;
    const UniqueFd dir = open_log_dir(dirName);
    if (!dir) return;
    const char* base = name.data();
    std::array<char, kPathLen + 32> from{};
    std::array<char, kPathLen + 32> to{};
    std::snprintf(to.data(), to.size(), "%s.%d", base, keep);
    ::unlinkat(dir.get(), keep == 0 ? base : to.data(), 0);
    for (int i = keep - 1; i >= 1; --i) {
        std::snprintf(from.data(), from.size(), "%s.%d", base, i);
        std::snprintf(to.data(), to.size(), "%s.%d", base, i + 1);
        ::renameat(dir.get(), from.data(), dir.get(), to.data());
    }
    if (keep > 0) {
        std::snprintf(to.data(), to.size(), "%s.1", base);
        ::renameat(dir.get(), base, dir.get(), to.data());
    }
}

// Makes st.fd a descriptor of the current log file with room for len more bytes.
// Reopens when the file was removed or renamed behind our back. -1 when it cannot be opened.
int prepare_log(LogState& st, size_t len) {
    std::array<char, kPathLen + 16> path{};
    log_path(st.cfg, path);
    struct stat onDisk {};
    struct stat opened {};
    if (st.fd >= 0) {
        // lstat: a link put in the file's place is a different file.
        const bool same = ::lstat(path.data(), &onDisk) == 0 && ::fstat(st.fd, &opened) == 0 &&
                          onDisk.st_dev == opened.st_dev && onDisk.st_ino == opened.st_ino;
        if (!same) close_log(st);
    }
    if (st.fd < 0) st.fd = open_log(st.cfg);
    if (st.fd < 0) return -1;
    if (::fstat(st.fd, &opened) != 0) return 0;
    if (opened.st_size == 0 || opened.st_size + static_cast<off_t>(len) <= st.cfg.maxSize) return 0;
    close_log(st);
    rotate_files(path.data(), st.cfg.rotate);
    st.fd = open_log(st.cfg);
    return st.fd < 0 ? -1 : 0;
}

char level_tag(int level) {
    switch (level) {
        case HWKIT_LOG_ERROR: return 'E';
        case HWKIT_LOG_INFO: return 'I';
        case HWKIT_LOG_DEBUG: return 'D';
        default: return '?';
    }
}

// "2026-12-12 14:00:00.123 [I] " into buf; the number of characters written.
size_t format_prefix(char* buf, size_t size, int level) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    std::array<char, 32> stamp{};
    std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);
    const int n = std::snprintf(buf, size, "%s.%03ld [%c] ", stamp.data(), now.tv_nsec / 1000000L,
                                level_tag(level));
    return n < 0 ? 0 : std::min(static_cast<size_t>(n), size - 1);
}

void write_stderr(const char* buf, size_t len) {
    ssize_t n;
    do {
        n = ::write(STDERR_FILENO, buf, len);
    } while (n < 0 && errno == EINTR);
}

bool parse_int(std::string_view text, int& out) {
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, out);
    return res.ec == std::errc() && res.ptr == end;
}

// A file directly in /tmp/log or /mnt/log, named by its absolute path.
bool valid_log_file(std::string_view value) {
    if (value.size() >= kPathLen) return false;
    for (const char c : value) {
        if (static_cast<unsigned char>(c) < 0x20) return false;
    }
    std::string_view dir;
    std::string_view name;
    return split_log_path(value, dir, name);
}

void apply_setting(LogSettings& cfg, std::string_view key, std::string_view value, int lineNo) {
    const int vlen = static_cast<int>(value.size());
    if (key == "file") {
        if (!valid_log_file(value)) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_CGI,
                            "log settings line %d: invalid file \"%.*s\" (a file in /tmp/log or /mnt/log), ignored\n",
                            lineNo, vlen, value.data());
            return;
        }
        std::memcpy(cfg.file.data(), value.data(), value.size());
        cfg.file[value.size()] = '\0';
        return;
    }
    for (const IntKey& k : kIntKeys) {
        if (key != k.name) continue;
        int v = 0;
        if (!parse_int(value, v) || v < k.min || v > k.max) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_CGI,
                            "log settings line %d: invalid %s \"%.*s\" (%d..%d), keeping %d\n",
                            lineNo, k.name.data(), vlen, value.data(), k.min, k.max, cfg.*k.field);
            return;
        }
        cfg.*k.field = v;
        return;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_CGI,
                    "log settings line %d: unknown key \"%.*s\"\n", lineNo,
                    static_cast<int>(key.size()), key.data());
}

// Reads the settings file into cfg (which starts at the defaults). -1 when it cannot be read.
int read_settings(const char* path, LogSettings& cfg) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    FilePtr file(::fdopen(fd.get(), "r"));
    if (!file) return -1;
    fd.release();

    std::array<char, kCfgLineLen> line{};
    size_t total = 0;
    int lineNo = 0;
    bool inLongLine = false;  // skipping the rest of a line longer than the buffer
    while (std::fgets(line.data(), line.size(), file.get()) != nullptr) {
        const std::string_view text(line.data());
        total += text.size();
        if (total > kCfgMaxBytes) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_CGI,
                            "log settings %s: file longer than %zu bytes, rest ignored\n", path,
                            kCfgMaxBytes);
            break;
        }
        const bool complete = !text.empty() && text.back() == '\n';
        if (inLongLine) {
            inLongLine = !complete;
            continue;
        }
        ++lineNo;
        if (!complete && !std::feof(file.get())) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_CGI,
                            "log settings line %d: longer than %zu characters, ignored\n", lineNo,
                            kCfgLineLen - 2);
            inLongLine = true;
            continue;
        }
        const std::string_view trimmed = hwkit::kv_trim(text);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        std::string_view key;
        std::string_view value;
        if (!hwkit::kv_split(trimmed, key, value)) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_CGI,
                            "log settings line %d: no key=value, ignored\n", lineNo);
            continue;
        }
        apply_setting(cfg, key, value, lineNo);
    }
    return std::ferror(file.get()) ? -1 : 0;
}

}  // namespace

extern "C" void hwkit_log_print(int level, int frag, int channel, const char* fmt, ...) {
    if (fmt == nullptr || level > g_level.load(std::memory_order_relaxed)) return;

    // buf[0] is kept for a line end in front of a new entry when the previous one left its
    // line open, so every entry starts on a line of its own.
    std::array<char, kEntryLen + 1> buf;
    buf[0] = '\n';
    size_t len = 1 + (frag == 0 ? format_prefix(buf.data() + 1, buf.size() - 1, level) : 0);
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf.data() + len, buf.size() - len, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if (static_cast<size_t>(n) >= buf.size() - len) {
        len = buf.size() - 1;
        std::memcpy(buf.data() + len - kTruncMark.size(), kTruncMark.data(), kTruncMark.size());
    } else {
        len += static_cast<size_t>(n);
    }
    if (len == 1) return;

    std::lock_guard<std::mutex> lock(g_log.mutex);
    if (level > g_log.cfg.level) return;
    const size_t from = frag == 0 && g_log.lineOpen ? 0 : 1;
    const char* text = buf.data() + from;
    const size_t size = len - from;
    const bool written = prepare_log(g_log, size) == 0 && ::write(g_log.fd, text, size) >= 0;
    g_log.lineOpen = buf[len - 1] != '\n';
    // Standard output of the CGI program is the HTTP reply: its entries never leave the file.
    if (channel != HWKIT_LOG_CHANNEL_DAEMON) return;
    if (g_log.cfg.console != 0 || !written) write_stderr(text, size);
}

extern "C" int hwkit_log_cfg_analysis(const char* path) {
    LogSettings cfg;
    int ret = 0;
    if (path != nullptr && path[0] != '\0') {
        ret = read_settings(path, cfg);
        if (ret != 0) cfg = LogSettings{};
    }
    std::lock_guard<std::mutex> lock(g_log.mutex);
    if (std::strcmp(cfg.file.data(), g_log.cfg.file.data()) != 0) close_log(g_log);
    g_log.cfg = cfg;
    g_level.store(cfg.level, std::memory_order_relaxed);
    return ret;
}

extern "C" void hwkit_log_cfg_print(void) {
    LogSettings cfg;
    std::array<char, kPathLen + 16> path{};
    {
        std::lock_guard<std::mutex> lock(g_log.mutex);
        cfg = g_log.cfg;
    }
    log_path(cfg, path);
    hwkit_log_print(HWKIT_LOG_INFO, 0, HWKIT_LOG_CHANNEL_CGI,
                    "log settings: level %d, file %s, max_size %d, rotate %d, console %d, "
                    "job_printk %d, int_printk %d\n",
                    cfg.level, path.data(), cfg.maxSize, cfg.rotate, cfg.console, cfg.jobPrintk,
                    cfg.intPrintk);
}

extern "C" int hwkit_log_get_job_printk(void) {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    return g_log.cfg.jobPrintk;
}

extern "C" int hwkit_log_get_int_printk(void) {
    std::lock_guard<std::mutex> lock(g_log.mutex);
    return g_log.cfg.intPrintk;
}
