/*
 * Runs the test pool as a child process and reaches it over its HTTP control port. It joins the
 * client's global server socket to a socket pair so a test can read what the client writes. It
 * also resets and reads the client's log directory, and builds made-up hash texts. TestPool's
 * constructor forks and execs the pool, then polls the port file the pool writes. http, stats,
 * stat and work all go through the stats port read from that file, and the destructor ends the
 * child. PoolPeer owns g_s32ServerFd for its lifetime and sets it back to -1 when it ends.
 */
#include "pool_helpers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "hwkit.h"
#include "veko.h"
#include "test_support.h"

namespace pooltest {

namespace {

constexpr const char* kPortFile = "/tmp/testpool-ports.json";
constexpr const char* kPoolLog = "/tmp/testpool.log";
constexpr const char* kLogDir = "/tmp/log";
constexpr const char* kLogCfg = "/tmp/pooltest_log.txt";

}  // namespace

TestPool::TestPool(const std::vector<std::string>& flags) {
    // The old port file is removed first, so the poll below can only find ports written by this
    // child.
    unlink(kPortFile);
    pid_ = fork();
    if (pid_ == 0) {
        // In the child only: it is killed if the test process dies, and its output goes to the
        // pool log.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int out = open(kPoolLog, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        std::vector<std::string> args{VEKO_SOURCE_DIR "/tools/testpool/testpool", "--host", "127.0.0.1",
                                      "--port", "0", "--stats-port", "0", "--port-file", kPortFile,
                                      "--lifetime", "600", "--exit-with-parent"};
        // The cache directory is passed only when it exists.
        struct stat cache {};
        if (::stat(TESTPOOL_CACHE_DIR, &cache) == 0) {  // light caches computed before
            args.insert(args.end(), {"--cache-dir", TESTPOOL_CACHE_DIR});
        }
        args.insert(args.end(), flags.begin(), flags.end());
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        // execv returns only on failure; _exit then ends the child without running the copied
        // process's destructors or flushing its stdio buffers.
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The lambda sets the ports only once the file parses with both members numeric. If that never
    // happens, port_ and statsPort_ stay 0 and ok() is false.
    wait_for([&] {
        CJsonPtr ports(cJSON_Parse(read_file(kPortFile).c_str()));
        const cJSON* p = cJSON_GetObjectItemCaseSensitive(ports.get(), "port");
        const cJSON* s = cJSON_GetObjectItemCaseSensitive(ports.get(), "stats_port");
        if (!cJSON_IsNumber(p) || !cJSON_IsNumber(s)) {
            return false;
        }
        port_ = p->valueint;
        statsPort_ = s->valueint;
        return true;
    }, 30s);
}

TestPool::~TestPool() {
    // pid_ is -1 when fork failed and 0 only in the child, which never gets here. waitpid reaps
    // the child so no zombie is left.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

std::string TestPool::http(const char* method, const char* path, const std::string& body) const {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(statsPort_));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket or connect gives "", the same as a reply without a body.
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) {
        return "";
    }
    // With Connection: close the server ends the stream after replying, which is what ends the
    // recv loop below. Content-Length is sent even for an empty body.
    const std::string request = std::string(method) + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return "";
    }
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd.get(), buf, sizeof(buf), 0)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
    }
    // Everything after the first blank line is returned; a reply without a header end gives "".
    const size_t start = reply.find("\r\n\r\n");
    return start == std::string::npos ? "" : reply.substr(start + 4);
}

CJsonPtr TestPool::stats() const { return CJsonPtr(cJSON_Parse(http("GET", "/stats").c_str())); }

double TestPool::stat(const char* name) const {
    CJsonPtr root = stats();
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), name);
    // -1 covers a failed request, an unparsable reply and a missing or non-numeric member alike.
    return cJSON_IsNumber(item) ? item->valuedouble : -1;
}

std::string TestPool::work(const char* name) const {
    CJsonPtr root = stats();
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "work"), name);
    return cJSON_IsString(item) ? item->valuestring : "";
}

std::string TestPool::log() const { return read_file(kPoolLog); }

PoolPeer::PoolPeer() {
    int fds[2];
    // The global is changed only when the pair was made; otherwise peer_ stays empty and
    // g_s32ServerFd keeps its value.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
        g_s32ServerFd = fds[0];
        peer_.reset(fds[1]);
    }
}

PoolPeer::~PoolPeer() {
    // Closing the client's end lets the client see the connection gone. -1 afterwards makes
    // submissions report no connection.
    if (g_s32ServerFd >= 0) {
        close(g_s32ServerFd);
    }
    g_s32ServerFd = -1;
}

std::string PoolPeer::take(std::chrono::milliseconds limit) {
    std::string text;
    pollfd pfd{peer_.get(), POLLIN, 0};
    // The first poll may wait the whole limit; after data arrives, each further wait is 20 ms.
    // Example: with 200 ms and one message, take waits up to 200 ms for the first byte, then
    // returns 20 ms after the last byte.
    int wait = static_cast<int>(limit.count());
    while (poll(&pfd, 1, wait) > 0) {
        char buf[4096];
        const ssize_t n = recv(peer_.get(), buf, sizeof(buf), MSG_DONTWAIT);
        // 0 means the client closed its end; a negative value means nothing more could be read.
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        wait = 20;  // the rest of what is on its way
    }
    return text;
}

void log_reset() {
    // The config file is written and parsed on every reset. Log files are then truncated rather
    // than removed, skipping dot entries such as "." and "..".
    std::ofstream(kLogCfg, std::ios::trunc) << "level=3\nmax_size=67108864\n";
    hwkit_log_cfg_analysis(kLogCfg);
    DIR* dir = opendir(kLogDir);
    if (dir == nullptr) {
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] != '.') {
            truncate((std::string(kLogDir) + "/" + entry->d_name).c_str(), 0);
        }
    }
    closedir(dir);
}

std::string log_text() {
    std::string text;
    DIR* dir = opendir(kLogDir);
    if (dir == nullptr) {
        return text;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // Only names longer than the suffix that end in ".log" are read. They are joined in
        // readdir order, which is unspecified.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            text += read_file(std::string(kLogDir) + "/" + name);
        }
    }
    closedir(dir);
    return text;
}

bool log_has(const std::string& what, size_t times) { return count_of(log_text(), what) >= times; }

// Example: 42 with fill 'a' gives "0x", 56 'a' and "0000002a", 66 characters. The 9-byte buffer
// keeps at most 8 digits.
std::string hash_text(unsigned number, char fill) {
    char tail[9];
    std::snprintf(tail, sizeof(tail), "%08x", number);
    return "0x" + std::string(56, fill) + tail;
}

}  // namespace pooltest
