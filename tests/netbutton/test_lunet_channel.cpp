// lunet's button channel in a program on a simulated board, whose driver side sends the
// button edges: the press length against steps of the wall clock, and receive failures.
//
// This program supplies its own wall clock (clock_gettime, gettimeofday and time below take
// the place of the C library's for everything linked into it, lunet's modules included):
// the monotonic clock is the system's, the wall clock is the system's plus a step the test
// sets.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "lunet_event.h"
#include "lunet_netlink.h"
#include "model.h"
#include "test_support.h"

namespace {

std::atomic<int64_t> g_wallStepNs{0};

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
    if (syscall(SYS_clock_gettime, id, ts) != 0) {
        return -1;
    }
    if (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE) {
        constexpr int64_t NS = 1000000000;
        const int64_t t = static_cast<int64_t>(ts->tv_sec) * NS + ts->tv_nsec + g_wallStepNs.load();
        ts->tv_sec = static_cast<time_t>(t / NS);
        ts->tv_nsec = static_cast<long>(t % NS);
    }
    return 0;
}

extern "C" int gettimeofday(struct timeval* __restrict tv, void* __restrict) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}

extern "C" time_t time(time_t* out) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr) {
        *out = ts.tv_sec;
    }
    return ts.tv_sec;
}

namespace {

using namespace std::chrono_literals;
using Mono = std::chrono::steady_clock;

long ms_between(Mono::time_point a, Mono::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Sends one edge from the driver side and lets lunet receive and act on it.
void edge(const char* hw, const char* text) {
    ASSERT_EQ(hwmodel::model_netlink_send(hw, LUNET_NETLINK_PROTO, LUNET_NETLINK_PORT, text, std::strlen(text)), 0);
    std::array<char, LUNET_NETLINK_TEXT_LEN> buf{};
    int len = 0;
    ASSERT_EQ(lunet_netlink_recv_message(buf.data(), &len), 0);
    lunet_dispatch_netlink_msg(buf.data());
}

std::string own_log() { return read_file(std::string("/tmp/log/") + program_invocation_short_name + ".log"); }

// The length lunet logged for the last release, in ms.
long logged_press_ms() {
    const std::string log = own_log();
    const size_t pos = log.rfind("keypad: key_ip s: ");
    return pos == std::string::npos ? -1 : std::lround(std::atof(log.c_str() + pos + 18) * 1000.0);
}

TEST(LunetPressClock, WallClockStepDuringAPressChangesNothing) {
    const char* hw = std::getenv("BOARD_SIM");
    ASSERT_NE(hw, nullptr);
    ASSERT_EQ(lunet_netlink_init(), 0);
    // Back an hour (a bounce or nothing, timed on the wall clock), then ahead 20 s (the
    // DHCP/static toggle): a short press each time, which starts the set-IP exchange.
    for (const int64_t step : {-3600LL, 20LL}) {
        SCOPED_TRACE(step);
        g_wallStepNs = 0;
        lunet_event_val_init();
        const auto beforeFall = Mono::now();
        edge(hw, "setip falling edge");
        const auto afterFall = Mono::now();
        ASSERT_EQ(g_stKeyState, LUNET_KEY_PRESSED);
        g_wallStepNs = step * 1000000000LL;
        std::this_thread::sleep_for(50ms);
        const auto beforeRise = Mono::now();
        edge(hw, "setip rising edge");
        const auto afterRise = Mono::now();
        // Measured between the two receipts, which lie inside the brackets taken here.
        const long measured = logged_press_ms();
        EXPECT_GE(measured, ms_between(afterFall, beforeRise) - 1);
        EXPECT_LE(measured, ms_between(beforeFall, afterRise) + 1);
        ASSERT_EQ(g_stKeyState, LUNET_KEY_IDLE);  // the press ended with its action
        EXPECT_NE(own_log().rfind("keypad: broadcast ip and recv config"), std::string::npos);
    }
}

// A receive that fails at once, again and again, is retried after a growing pause: the
// eighth failure comes after at least 10 + 20 + ... + 640 ms, not at once.
TEST(LunetNetlink, PersistentReceiveFailuresArePaused) {
    const size_t inits = count_of(own_log(), "keypad: lunet_netlink_init success");
    std::thread([] { lunet_test(); }).detach();
    ASSERT_TRUE(wait_for([&] { return count_of(own_log(), "keypad: lunet_netlink_init success") > inits; }));
    const size_t before = count_of(own_log(), "recvmsg error!");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(shutdown(g_s32NetlinkFd, SHUT_RD), 0);  // every receive now ends at once with nothing
    ASSERT_TRUE(wait_for([&] { return count_of(own_log(), "recvmsg error!") >= before + 8; }, 30s));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1270ms);
}

}  // namespace
