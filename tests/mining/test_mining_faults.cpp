// veko on a simulated board receiving the driver's messages for misbehaving chips: an
// interrupt failure of a chip or a whole channel, and a chip answering too fast, alone and
// again within (and beyond) 150 s of its previous stop across a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "axi_driver.h"
#include "model.h"
#include "owners.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kLog = "/mnt/log/veko.log";
constexpr const char* kPersist = "/mnt/persist.json";
constexpr const char* kAbort = "/tmp/abort.json";

// Seconds since boot: the clock of the abort record.
long uptime_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec);
}

// "veko 1 12 4" on an empty log, ready once its result channel is open.
std::vector<std::string> on_empty_log() {
    write_file(kLog, "");
    return {"1", "12", "4"};
}

class Veko {
public:
    Veko() : process_(on_empty_log()) {
        ready_ = wait_for([] { return count_of(read_file(kLog), "axi_netlink_init success") > 0; }, 20s);
    }
    bool ready() const { return ready_; }
    // True once the process has ended by itself within limit.
    bool ended(std::chrono::milliseconds limit) { return process_.ended(limit); }

private:
    VekoProcess process_;
    bool ready_ = false;
};

std::string hwdir() {
    const char* hw = std::getenv("BOARD_SIM");
    return hw != nullptr ? hw : "";
}

void send(uint8_t type, int qspi, int cs, uint64_t nonce = 1) {
    AXI_ANSWER_MSG_S msg;
    msg.u8Type = type;
    msg.s32QspiId = qspi;
    msg.s32QspiCs = cs;
    msg.u64Nonce = nonce;
    ASSERT_EQ(hwmodel::model_netlink_send(hwdir(), NETLINK_AXI_RESULT, NETLINK_AXI_RESULT_PORT, &msg, sizeof(msg)), 0);
}

// Stops the driver received for each chip of a channel.
std::array<int, 4> aborts_of(int qspi) {
    std::array<int, 4> out{-1, -1, -1, -1};
    std::string text;
    if (hwmodel::model_status_json(hwdir(), text) != 0) return out;
    CJsonPtr root(cJSON_Parse(text.c_str()));
    const cJSON* chips = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), "driver"),
                                                          "abort_chips");
    const cJSON* row = cJSON_GetArrayItem(chips, qspi);
    for (int cs = 0; cs < 4; ++cs) {
        const cJSON* n = cJSON_GetArrayItem(row, cs);
        if (cJSON_IsNumber(n)) out[static_cast<size_t>(cs)] = n->valueint;
    }
    return out;
}

// Resets of a chip in the model's status.
int resets_of(int qspi, int cs) {
    std::string text;
    if (hwmodel::model_status_json(hwdir(), text) != 0) return -1;
    CJsonPtr root(cJSON_Parse(text.c_str()));
    const cJSON* chip = nullptr;
    cJSON_ArrayForEach(chip, cJSON_GetObjectItemCaseSensitive(root.get(), "chips")) {
        if (cJSON_GetObjectItemCaseSensitive(chip, "qspi")->valueint == qspi &&
            cJSON_GetObjectItemCaseSensitive(chip, "cs")->valueint == cs)
            return cJSON_GetObjectItemCaseSensitive(chip, "resets")->valueint;
    }
    return -1;
}

// The "abort" count of member name in /mnt/persist.json; 0 when absent.
int persist_count(const char* name) {
    CJsonPtr root(cJSON_Parse(read_file(kPersist).c_str()));
    const cJSON* n =
        cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), name), "abort");
    return cJSON_IsNumber(n) ? n->valueint : 0;
}

class MiningFaults : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir("/mnt/etc", 0755);
        mkdir("/mnt/log", 0755);
        write_file("/mnt/etc/cfg_log.txt", "level=3\nfile=/mnt/log/veko.log\nmax_size=67108864\n");
        write_file("/mnt/etc/cfg_sys.txt", "");
        unlink(kPersist);
        unlink(kAbort);
    }
};

TEST_F(MiningFaults, InterruptFailureStopsTheChipOrTheWholeChannelCountsItAndEndsVeko) {
    {
        Veko veko;
        ASSERT_TRUE(veko.ready()) << read_file(kLog);
        send(AXI_MSG_IRQ_FAIL, 3, 5);  // refused: no such chip select
        send(AXI_MSG_IRQ_FAIL, 12, 0);  // refused: no such channel
        ASSERT_TRUE(wait_for([] { return count_of(read_file(kLog), "netlink irq fail: error qspi and cs num") == 2; }));
        EXPECT_FALSE(veko.ended(1s));
        EXPECT_EQ(access(kPersist, F_OK), -1);
        EXPECT_EQ(aborts_of(3), (std::array<int, 4>{0, 0, 0, 0}));

        const int resets = resets_of(3, 0);
        send(AXI_MSG_IRQ_FAIL, 3, 4);
        ASSERT_TRUE(veko.ended(20s)) << "veko kept running after an interrupt failure";
        EXPECT_EQ(aborts_of(3), (std::array<int, 4>{1, 1, 1, 1}));
        EXPECT_EQ(aborts_of(2), (std::array<int, 4>{0, 0, 0, 0}));
        EXPECT_GT(resets_of(3, 0), resets) << "the channel was not reset";
        EXPECT_EQ(persist_count("irq3-4"), 1);
    }
    {
        Veko veko;
        ASSERT_TRUE(veko.ready());
        send(AXI_MSG_IRQ_FAIL, 7, 2);
        ASSERT_TRUE(veko.ended(20s));
        EXPECT_EQ(aborts_of(7), (std::array<int, 4>{0, 0, 1, 0}));
        EXPECT_EQ(persist_count("irq3-4"), 1);
        EXPECT_EQ(persist_count("irq7-2"), 1);
    }
    {
        Veko veko;
        ASSERT_TRUE(veko.ready());
        send(AXI_MSG_IRQ_FAIL, 3, 4);
        ASSERT_TRUE(veko.ended(20s));
        EXPECT_EQ(persist_count("irq3-4"), 2);
    }
}

// Ten results of one chip within about a second: the chip is stopped, the stop recorded and veko
// ends. A recorded stop of the same chip 100 s before counts as an interrupt failure; one 200 s
// before does not.
TEST_F(MiningFaults, AChipAnsweringTooFastIsStoppedAndARepeatWithin150SecondsCountsAsAFailure) {
    struct Case {
        const char* what;
        long previousAge;  // seconds since a recorded stop of the chip, -1: none
        int persisted;
    };
    for (const Case& c : {Case{"first stop", -1, 0}, Case{"100 s after", 100, 1}, Case{"200 s after", 200, 0}}) {
        SCOPED_TRACE(c.what);
        unlink(kPersist);
        unlink(kAbort);
        if (c.previousAge >= 0) {
            write_file(kAbort, "{\"qspi\": 2, \"cs\": 1, \"time\": " +
                                   std::to_string(uptime_seconds() - c.previousAge) + "}");
        }
        const std::array<int, 4> before = aborts_of(2);
        const int resets = resets_of(2, 0);
        Veko veko;
        ASSERT_TRUE(veko.ready());
        // Nine at once, the tenth in a later second: the newest interval must be non-zero.
        for (int i = 0; i < 9; ++i) send(AXI_MSG_NONCE, 2, 1, 100 + static_cast<uint64_t>(i));
        usleep(1'100'000);
        send(AXI_MSG_NONCE, 2, 1, 200);
        ASSERT_TRUE(veko.ended(20s)) << "veko kept running";
        EXPECT_GE(aborts_of(2)[1], before[1] + 1);
        EXPECT_EQ(aborts_of(2)[0], before[0]);
        EXPECT_EQ(persist_count("irq2-1"), c.persisted);
        EXPECT_EQ(resets_of(2, 0) > resets, c.persisted == 1) << "channel reset";
        CJsonPtr rec(cJSON_Parse(read_file(kAbort).c_str()));
        if (c.persisted == 0) {
            ASSERT_TRUE(rec) << "no abort record";
            EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(rec.get(), "qspi")->valueint, 2);
            EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(rec.get(), "cs")->valueint, 1);
            const long age = uptime_seconds() - cJSON_GetObjectItemCaseSensitive(rec.get(), "time")->valueint;
            EXPECT_GE(age, 0) << "the record's time is not in seconds since boot";
            EXPECT_LE(age, 30);
        }
    }
}

// Results a second apart keep a chip running.
TEST_F(MiningFaults, ResultsASecondApartDoNotStopTheChip) {
    Veko veko;
    ASSERT_TRUE(veko.ready());
    for (int i = 0; i < 11; ++i) {
        send(AXI_MSG_NONCE, 4, 0, 1000 + static_cast<uint64_t>(i));
        usleep(1'050'000);
    }
    EXPECT_FALSE(veko.ended(1s));
    EXPECT_EQ(aborts_of(4)[0], 0);
    EXPECT_EQ(access(kAbort, F_OK), -1);
}

}  // namespace
