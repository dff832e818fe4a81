// The timer facility: one-shot and periodic expiry, re-arm, stop, misuse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "hwkit.h"
#include "veko_timer.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<int> g_fired{0};
std::atomic<Clock::rep> g_lastFire{0};

void count_handler(VEKO_TIMER_S*) {
    g_lastFire = Clock::now().time_since_epoch().count();
    ++g_fired;
}

void stop_self_handler(VEKO_TIMER_S* timer) {
    ++g_fired;
    veko_timer_stop(timer);
}

// Timer records live as long as the process, as the daemon's do.
VEKO_TIMER_S g_oneShot{-1, count_handler, 1, VEKO_TIMER_ONE_SHOT};
VEKO_TIMER_S g_periodic{-1, count_handler, 1, 0};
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
    void SetUp() override { g_fired = 0; }
};

TEST_F(Timer, OneShotFiresOnceAndAReArmPostponesIt) {
    ASSERT_EQ(veko_timer_create(&g_oneShot), 0);
    EXPECT_NE(g_oneShot.u32Flags & VEKO_TIMER_CREATED, 0u);
    const auto start = Clock::now();
    ASSERT_EQ(veko_timer_modify(&g_oneShot), 0);
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(veko_timer_modify(&g_oneShot), 0);  // now due at about 1.6 s
    std::this_thread::sleep_until(start + 1300ms);
    EXPECT_EQ(g_fired, 0);
    std::this_thread::sleep_until(start + 3500ms);
    EXPECT_EQ(g_fired, 1);
    const auto at = Clock::time_point(Clock::duration(g_lastFire.load())) - start;
    EXPECT_GE(at, 1550ms);
    EXPECT_LE(at, 2100ms);
}

TEST_F(Timer, PeriodicRepeatsUntilStopped) {
    ASSERT_EQ(veko_timer_create(&g_periodic), 0);
    ASSERT_EQ(veko_timer_modify(&g_periodic), 0);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(g_fired, 2);
    ASSERT_EQ(veko_timer_stop(&g_periodic), 0);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(g_fired, 2);

    // A handler may stop its own timer.
    g_fired = 0;
    ASSERT_EQ(veko_timer_create(&g_selfStop), 0);
    ASSERT_EQ(veko_timer_modify(&g_selfStop), 0);
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(g_fired, 1);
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
    EXPECT_EQ(g_fired, 0);
}

}  // namespace
