// veko's housekeeping on a simulated board: LED patterns measured from the GPIO changes
// the board records, the link watcher on the board's real eth0, the watchdog feeder, the
// fan, and the default parameter files of a first boot.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "model.h"
#include "owners.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLog = "/tmp/log/veko.log";
constexpr int kRedGpio = 15;
constexpr int kGreenGpio = 13;

bool log_has(const std::string& what) {
    return read_file(kLog).find(what) != std::string::npos;
}

void shell(const std::string& cmd) {
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

CJsonPtr hw_status() {
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) {
        return nullptr;
    }
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

double hw_number(const char* group, const char* name) {
    CJsonPtr root = hw_status();
    const cJSON* node = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), group), name);
    return cJSON_IsNumber(node) ? node->valuedouble : -1;
}

struct Change {
    double ms;
    int level;
};

// Recorded level changes of one GPIO line, oldest first.
std::vector<Change> gpio_changes(int pin) {
    std::vector<Change> out;
    CJsonPtr root = hw_status();
    const cJSON* changes = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "gpio"), "changes");
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, changes) {
        if (cJSON_GetObjectItem(item, "pin")->valueint == pin) {
            out.push_back({cJSON_GetObjectItem(item, "ms")->valuedouble,
                           cJSON_GetObjectItem(item, "level")->valueint});
        }
    }
    return out;
}

// Durations between consecutive changes after the first change at or after from_ms.
std::vector<double> intervals_after(int pin, double from_ms) {
    std::vector<double> out;
    const std::vector<Change> changes = gpio_changes(pin);
    const Change* prev = nullptr;
    for (const Change& c : changes) {
        if (c.ms < from_ms) {
            continue;
        }
        if (prev != nullptr) {
            out.push_back(c.ms - prev->ms);
        }
        prev = &c;
    }
    return out;
}

double last_change_ms(int pin) {
    const std::vector<Change> changes = gpio_changes(pin);
    return changes.empty() ? 0 : changes.back().ms;
}

// Waits for the next change of the line and returns its time: a pattern is measured from
// a change that the current mode made.
double next_change_ms(int pin) {
    const double before = last_change_ms(pin);
    wait_for([&] { return last_change_ms(pin) > before; }, 8s);
    return last_change_ms(pin);
}

std::string veko_path() {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string dir(self, n > 0 ? static_cast<size_t>(n) : 0);
    return dir.substr(0, dir.rfind('/')) + "/veko";
}

class Veko {
public:
    Veko() {
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            std::string path = veko_path();
            execl(path.c_str(), path.c_str(), "1", "12", "4", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~Veko() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Veko(const Veko&) = delete;
    Veko& operator=(const Veko&) = delete;

    int stop(int sig) {
        kill(pid_, sig);
        int st = 0;
        bool done = wait_for([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10s);
        ended_ = done;
        return done && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

// A pool that takes connections and stays silent, so that the pool client stays connected
// and leaves the red LED to the network state.
class QuietPool {
public:
    explicit QuietPool(uint16_t port) {
        listen_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int one = 1;
        setsockopt(listen_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            listen(listen_.get(), 8) != 0) {
            listen_.reset();
            return;
        }
        thread_ = std::thread([this] {
            for (;;) {
                int fd = accept(listen_.get(), nullptr, nullptr);
                if (fd < 0) {
                    return;
                }
                clients_.emplace_back(fd);
            }
        });
    }
    ~QuietPool() {
        shutdown(listen_.get(), SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    QuietPool(const QuietPool&) = delete;
    QuietPool& operator=(const QuietPool&) = delete;
    explicit operator bool() const { return static_cast<bool>(listen_); }

private:
    UniqueFd listen_;
    std::vector<UniqueFd> clients_;
    std::thread thread_;
};

class Housekeeping : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(kLog, std::ios::trunc).flush();
        write_file("/mnt/etc/cfg_log.txt", "level=3\n");
    }
};

// A blink pattern measured from the board's record of the line's changes: waits until count
// intervals after from_ms are recorded, then checks each. veko sleeps between changes, so an
// interval is never shorter than the period (less the record's rounding), and a busy machine
// makes it longer by the time it holds veko's LED thread off: up to lateMs is accepted.
void expect_pattern(int pin, double from_ms, double period, size_t count, double lateMs, const char* what) {
    ASSERT_TRUE(wait_for([&] { return intervals_after(pin, from_ms).size() >= count; },
                         std::chrono::milliseconds(static_cast<int64_t>(count * period * 3))))
        << what << ": fewer than " << count << " changes";
    const std::vector<double> got = intervals_after(pin, from_ms);
    std::string all;
    for (double d : got) {
        all += std::to_string(static_cast<int>(d)) + " ";
    }
    for (size_t i = 0; i < count; ++i) {
        EXPECT_GE(got[i], period - 5) << what << ": " << all;
        EXPECT_LE(got[i], period + lateMs) << what << ": " << all;
    }
}

TEST_F(Housekeeping, LedsFollowTheLinkAndTheWatchdogIsFed) {
    write_file("/mnt/etc/page_network_params.json", R"({"code":200,"data":{"mode":"default"}})");
    write_file("/mnt/etc/cfg_sys.txt", "enableWdt=1\n");
    write_file("/mnt/etc/page_pools_params.json",
               R"({"code":200,"data":{"poolurl":"stratum+tcp://127.0.0.1:16688","username":"0xab.w1"}})");
    QuietPool pool(16688);
    ASSERT_TRUE(pool);
    shell("ip link set lo up && ip link set eth0 up && ip addr replace 192.168.1.254/24 dev eth0");
    Veko veko;
    ASSERT_TRUE(wait_for([] { return hw_number("watchdog", "keepalives") >= 1; }, 10s));
    const double firstFeed = hw_number("watchdog", "last_keepalive_ms");
    const double feeds = hw_number("watchdog", "keepalives");
    EXPECT_EQ(hw_number("fan", "duty"), 100);
    ASSERT_TRUE(wait_for([] { return log_has("use default ip\n"); }, 5s));

    // Default address: red 6 s on, 6 s off.
    const double from = next_change_ms(kRedGpio);
    expect_pattern(kRedGpio, from, 6000, 2, 1500, "default address");
    EXPECT_EQ(gpio_changes(kGreenGpio).back().level, 1);  // green steady on

    // The feeder keeps the watchdog alive every 10 s (it sleeps between feeds, so the mean
    // interval is 10 s plus what a busy machine adds).
    ASSERT_TRUE(wait_for([&] { return hw_number("watchdog", "keepalives") >= feeds + 1; }, 30s));
    const double feedsNow = hw_number("watchdog", "keepalives");
    const double meanMs = (hw_number("watchdog", "last_keepalive_ms") - firstFeed) / (feedsNow - feeds);
    EXPECT_GE(meanMs, 10000 - 5);
    EXPECT_LE(meanMs, 10000 + 1500);
    EXPECT_EQ(hw_number("watchdog", "timeout"), 120);

    // Link lost: the watcher hears it at once and red blinks 1 s / 1 s.
    shell("ip link set eth0 down");
    ASSERT_TRUE(wait_for([] { return log_has("detect eth0 down\n"); }, 3s));
    const double down = next_change_ms(kRedGpio);
    expect_pattern(kRedGpio, down, 1000, 4, 900, "link down");

    // Link back: 6 s / 6 s again.
    shell("ip link set eth0 up");
    ASSERT_TRUE(wait_for([] { return log_has("detect eth0 up\n"); }, 5s));
    const double up = next_change_ms(kRedGpio);
    expect_pattern(kRedGpio, up, 6000, 2, 1500, "link back");

    EXPECT_EQ(veko.stop(SIGTERM), 0);
    EXPECT_EQ(hw_number("watchdog", "enabled"), 0);
}

TEST_F(Housekeeping, FirstBootWritesDefaultFilesAndTheNextStartReadsThem) {
    for (const char* f : {"/mnt/etc/page_pools_params.json", "/mnt/etc/page_performance_params.json",
                          "/mnt/etc/page_dynamic_params.json", "/mnt/etc/cfg_sys.txt", "/tmp/uptime.txt",
                          "/tmp/difficultVal.txt", "/tmp/board_intr.txt"}) {
        unlink(f);
    }
    {
        Veko veko;
        ASSERT_TRUE(wait_for([] { return log_has("config all qspi channel\n"); }, 10s));
        EXPECT_TRUE(log_has("open /tmp/uptime.txt file failed\n"));  // nothing saved yet
        EXPECT_EQ(veko.stop(SIGINT), 0);
    }
    EXPECT_NE(read_file("/mnt/etc/page_pools_params.json").find("stratum+tcp://pool.vekopool.lan:6688"),
              std::string::npos);
    EXPECT_NE(read_file("/mnt/etc/page_performance_params.json").find("\"hiccupless\""), std::string::npos);
    EXPECT_NE(read_file("/mnt/etc/page_dynamic_params.json").find("\"c47\""), std::string::npos);
    EXPECT_FALSE(read_file("/tmp/uptime.txt").empty());  // the scene saved at SIGINT

    std::ofstream(kLog, std::ios::trunc).flush();
    Veko again;
    ASSERT_TRUE(wait_for([] { return log_has("config all qspi channel\n"); }, 10s));
    EXPECT_TRUE(log_has("parse url:pool.vekopool.lan\n"));
    EXPECT_FALSE(log_has("create cfg_pool file"));
    EXPECT_TRUE(log_has("##analysis firsttime = 0\n"));
    EXPECT_EQ(again.stop(SIGTERM), 0);
}

}  // namespace
