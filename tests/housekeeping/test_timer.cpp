// The timer facility: one-shot and periodic expiry, re-arm, stop, misuse.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hwkit.h"
#include "veko_timer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// When the handlers ran. A timer never fires before its deadline, so times are checked from
// below against the moment of the arming call, and from above with a margin for a busy
// machine holding the timer's thread off (kLate); counts are checked after waiting for them.
constexpr auto kLate = 1500ms;
std::mutex g_firesMutex;
std::vector<Clock::time_point> g_fires;

void count_handler(VEKO_TIMER_S*) {
    std::lock_guard<std::mutex> guard(g_firesMutex);
    g_fires.push_back(Clock::now());
}

void stop_self_handler(VEKO_TIMER_S* timer) {
    count_handler(timer);
    veko_timer_stop(timer);
}

std::vector<Clock::time_point> fires() {
    std::lock_guard<std::mutex> guard(g_firesMutex);
    return g_fires;
}

bool wait_for_fires(size_t n) {
    const auto until = Clock::now() + 20s;
    while (fires().size() < n) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Timer records live as long as the process, as the daemon's do.
VEKO_TIMER_S g_oneShot{-1, count_handler, 2, VEKO_TIMER_ONE_SHOT};
VEKO_TIMER_S g_periodic{-1, count_handler, 2, 0};
VEKO_TIMER_S g_selfStop{-1, stop_self_handler, 1, 0};
VEKO_TIMER_S g_never{-1, count_handler, 1, 0};

std::string log_text() {
    std::ifstream in(std::string("/tmp/log/") + program_invocation_short_name + ".log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Timer : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> guard(g_firesMutex);
        g_fires.clear();
    }
};

// Armed for 2 s, re-armed after half a second: it fires once, 2 s after the re-arm.
TEST_F(Timer, OneShotFiresOnceAndAReArmPostponesIt) {
    ASSERT_EQ(veko_timer_create(&g_oneShot), 0);
    EXPECT_NE(g_oneShot.u32Flags & VEKO_TIMER_CREATED, 0u);
    const auto start = Clock::now();
    ASSERT_EQ(veko_timer_modify(&g_oneShot), 0);
    std::this_thread::sleep_for(500ms);
    const auto rearm = Clock::now();
    ASSERT_LT(rearm - start, 2s) << "this thread was held off past the first deadline";
    ASSERT_EQ(veko_timer_modify(&g_oneShot), 0);
    const auto rearmed = Clock::now();
    ASSERT_TRUE(wait_for_fires(1));
    const Clock::time_point fired = fires().front();
    EXPECT_GE(fired, rearm + 2s) << "fired on the first deadline";
    EXPECT_LE(fired, rearmed + 2s + kLate);
    std::this_thread::sleep_until(fired + 2s + 500ms);
    EXPECT_EQ(fires().size(), 1u) << "a one-shot timer fired again";
}

// Every 2 s until stopped; stopped before the third expiry, it never fires again.
TEST_F(Timer, PeriodicRepeatsUntilStopped) {
    ASSERT_EQ(veko_timer_create(&g_periodic), 0);
    const auto start = Clock::now();
    ASSERT_EQ(veko_timer_modify(&g_periodic), 0);
    const auto armed = Clock::now();
    ASSERT_TRUE(wait_for_fires(2));
    ASSERT_EQ(veko_timer_stop(&g_periodic), 0);
    const auto stopped = Clock::now();
    ASSERT_LT(stopped, start + 6s) << "this thread was held off past the third expiry";
    const std::vector<Clock::time_point> two = fires();
    EXPECT_GE(two[0], start + 2s);
    EXPECT_GE(two[1], start + 4s);
    EXPECT_LE(two[1], armed + 4s + kLate) << "the period is not 2 s";
    std::this_thread::sleep_until(stopped + 4500ms);
    EXPECT_EQ(fires().size(), 2u) << "fired after the stop";

    // A handler may stop its own timer.
    {
        std::lock_guard<std::mutex> guard(g_firesMutex);
        g_fires.clear();
    }
    ASSERT_EQ(veko_timer_create(&g_selfStop), 0);
    ASSERT_EQ(veko_timer_modify(&g_selfStop), 0);
    ASSERT_TRUE(wait_for_fires(1));
    std::this_thread::sleep_until(fires().front() + 2500ms);
    EXPECT_EQ(fires().size(), 1u);
}

TEST_F(Timer, ModifyOrStopOfAnUncreatedTimerFails) {
    EXPECT_EQ(veko_timer_modify(&g_never), -1);
    EXPECT_EQ(veko_timer_stop(&g_never), -1);
    char addr[32];
    std::snprintf(addr, sizeof(addr), "%p", static_cast<void*>(&g_never));
    const std::string log = log_text();
    EXPECT_NE(log.find(std::string("timer ") + addr + " isn't create, can't modify\n"), std::string::npos);
    EXPECT_NE(log.find(std::string("timer ") + addr + " isn't create, can't stop\n"), std::string::npos);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(fires().empty());
}

}  // namespace
