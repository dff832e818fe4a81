// The watchdog as veko starts it, on the board's watchdog device: once open it is armed, so
// it is fed whether or not the device took the time-out asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "model.h"
#include "owners.h"
#include "test_support.h"
#include "veko_watchdog.h"

namespace {

using namespace std::chrono_literals;

double watchdog_number(const char* name) {
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) return -1;
    CJsonPtr root(cJSON_Parse(text.c_str()));
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "watchdog"), name);
    return cJSON_IsNumber(n) ? n->valuedouble : -1;
}

TEST(Watchdog, AnOpenWatchdogIsFedEvenWhenItsTimeOutIsRefused) {
    struct Case {
        int timeout;
        int kept;  // the device's time-out afterwards
    };
    const Case cases[] = {
        {0, -1},            // refused by the device: it keeps its own
        {120, 120},
        {70000, 120},       // refused
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timeout);
        const double before = watchdog_number("keepalives");
        const double timeoutBefore = watchdog_number("timeout");
        ASSERT_EQ(veko_watchdog_start(c.timeout), 0);
        EXPECT_EQ(watchdog_number("enabled"), 1);
        EXPECT_TRUE(wait_for([&] { return watchdog_number("keepalives") > before; }, 5s)) << "never fed";
        EXPECT_EQ(watchdog_number("timeout"), c.kept < 0 ? timeoutBefore : c.kept);
        EXPECT_EQ(veko_watchdog_disable(), 0);
        EXPECT_EQ(watchdog_number("enabled"), 0);
        EXPECT_EQ(watchdog_number("open"), 0);
    }
}

}  // namespace
