// veko mining on a simulated board against the test pool at a low difficulty: the chips'
// results reach the pool, which checks each share with its own Ethash; interrupt mode, poll
// mode, jobs on the timer only, a chip whose bad array is missing from /mnt/vmc.txt, a
// chip alone with many bad arrays, a chip whose frames never end and one whose interrupt
// line keeps failing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "model.h"
#include "model_state.h"
#include "owners.h"
#include "pool_helpers.h"

namespace {

using namespace std::chrono_literals;
using pooltest::TestPool;

constexpr const char* kLog = "/mnt/log/veko.log";
constexpr const char* kDifficulty = "100";

size_t log_count(const std::string& what) { return count_of(read_file(kLog), what); }

bool log_waits(const std::string& what, size_t times, std::chrono::milliseconds limit = 120s) {
    return wait_for([&] { return log_count(what) >= times; }, limit);
}

using Veko = VekoProcess;

// Accepted answers per hashboard from the daemon's answer log lines.
std::array<int, 3> accepted_per_board() {
    std::array<int, 3> out{};
    const std::string log = read_file(kLog);
    for (int qspi = 0; qspi < 12; ++qspi) {
        out[static_cast<size_t>(qspi / 4)] +=
            static_cast<int>(count_of(log, "answer: qspi=" + std::to_string(qspi) + ", cs="));
    }
    return out;
}

CJsonPtr board_status() {
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) return nullptr;
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

double number(const cJSON* obj, const char* name) {
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsNumber(n) ? n->valuedouble : -1;
}

int driver_jobs() {
    const CJsonPtr root = board_status();
    return static_cast<int>(number(cJSON_GetObjectItemCaseSensitive(root.get(), "driver"), "jobs"));
}

// A number of chip (qspi, cs) in the board's status.
double chip_number(int qspi, int cs, const char* name) {
    const CJsonPtr root = board_status();
    return number(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root.get(), "chips"), qspi * 4 + cs), name);
}

// The "abort" count of member name in /mnt/persist.json; 0 when absent.
int persist_count(const char* name) {
    CJsonPtr root(cJSON_Parse(read_file("/mnt/persist.json").c_str()));
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root.get(), name), "abort");
    return cJSON_IsNumber(n) ? n->valueint : 0;
}

// What the board saw of the daemon's handling: no job for a chip without its dataset, no
// chip handed a DAG it was not ready to store, no dataset lost to unrefreshed DRAM; and
// every loaded chip hashing with its refresh switched off.
void expect_clean_board() {
    const CJsonPtr root = board_status();
    ASSERT_TRUE(root);
    const cJSON* driver = cJSON_GetObjectItemCaseSensitive(root.get(), "driver");
    EXPECT_EQ(number(driver, "jobs_without_dag"), 0);
    EXPECT_EQ(number(driver, "jobs_other_epoch"), 0);
    const cJSON* chip = nullptr;
    cJSON_ArrayForEach(chip, cJSON_GetObjectItemCaseSensitive(root.get(), "chips")) {
        const cJSON* dag = cJSON_GetObjectItemCaseSensitive(chip, "dag");
        const std::string where = std::to_string(static_cast<int>(number(chip, "qspi"))) + "," +
                                  std::to_string(static_cast<int>(number(chip, "cs")));
        EXPECT_EQ(number(dag, "refused"), 0) << where;
        EXPECT_EQ(number(dag, "decayed_arrays"), 0) << where;
        EXPECT_EQ(number(chip, "hashing"), 1) << where;
        const cJSON* refresh = cJSON_GetObjectItemCaseSensitive(chip, "refresh");
        EXPECT_TRUE(cJSON_IsString(refresh) && std::string(refresh->valuestring) == "off") << where;
    }
}

// One number of the board model's status: status[group][name]; -1 when missing.
int hw_number(const char* group, const char* name) {
    const CJsonPtr root = board_status();
    return static_cast<int>(number(cJSON_GetObjectItemCaseSensitive(root.get(), group), name));
}

class MiningBoard : public ::testing::Test {
protected:
    // Channel 2's chips have bad arrays 7 and 100, which /mnt/vmc.txt lists.
    void SetUp() override {
        mkdir("/mnt/etc", 0755);
        mkdir("/mnt/log", 0755);
        write_file("/mnt/etc/cfg_log.txt", "level=3\nfile=/mnt/log/veko.log\nmax_size=67108864\n");
        const char* hw = std::getenv("BOARD_SIM");
        ASSERT_NE(hw, nullptr);
        for (int cs = 0; cs < 4; ++cs) ASSERT_EQ(hwmodel::model_set_chip_fault(hw, 2, cs, "{\"bad\":[7,100]}"), 0);
        write_vmc(true);
    }
    static void write_vmc(bool withBadArrays) {
        std::string vmc;
        for (int qspi = 0; qspi < 12; ++qspi) {
            for (int cs = 0; cs < 4; ++cs) {
                vmc += std::to_string(qspi) + "," + std::to_string(cs) + "," +
                       (qspi == 2 && withBadArrays ? "7,100," : "") + "\n";
            }
        }
        write_file("/mnt/vmc.txt", vmc);
    }
    void start_pool(const std::string& cfgSys, const char* pushInterval = "0") {
        write_file("/mnt/etc/cfg_sys.txt", cfgSys);
        pool_ = std::make_unique<TestPool>(
            std::vector<std::string>{"--epoch", "1", "--push-interval", pushInterval, "--difficulty", kDifficulty});
        ASSERT_TRUE(pool_->ok());
        write_file("/mnt/etc/page_pools_params.json",
                   "{\"code\":200,\"data\":{\"poolurl\":\"stratum+tcp://127.0.0.1:" +
                       std::to_string(pool_->port()) + "\",\"username\":\"0xabc.rig7\",\"password\":\"x\"}}");
    }
    void push(const std::string& body = "{}") { pool_->http("POST", "/push", body); }
    // First load, the reload of the channels it reset, then a package of the loaded seed.
    void load_and_send() {
        ASSERT_TRUE(log_waits("dag handed over, run state 5", 1)) << "no first load";
        push();
        ASSERT_TRUE(log_waits("dag handed over, run state 5", 2)) << "no reload";
        push();
    }
    bool shares_valid(double n, std::chrono::milliseconds limit = 120s) {
        return wait_for([&] { return pool_->stat("shares_valid") >= n; }, limit);
    }

    std::unique_ptr<TestPool> pool_;
};

TEST_F(MiningBoard, InterruptModeSharesAreVerifiedByThePoolAndCountedPerBoard) {
    {
        // DRAM that forgets fast: only chips kept refreshed or hashing hold their DAG.
        hwmodel::ModelMap map;
        ASSERT_EQ(map.open(std::getenv("BOARD_SIM")), 0);
        hwmodel::ModelLock lock(map.state());
        map.state()->stBoard.u32RetentionMs = 300;
    }
    start_pool("enablePoll=0\n");
    auto veko = std::make_unique<Veko>();
    load_and_send();
    ASSERT_TRUE(shares_valid(6)) << "valid " << pool_->stat("shares_valid") << ", invalid "
                                 << pool_->stat("shares_invalid");
    EXPECT_EQ(pool_->stat("shares_invalid"), 0) << "channel 2's remapped chips hash wrongly";
    ASSERT_TRUE(log_waits("#############Total accept solution=6", 1, 30s));
    const std::array<int, 3> boards = accepted_per_board();
    EXPECT_GE(boards[0] + boards[1] + boards[2], 6);
    EXPECT_GT(boards[0], 0) << "board 1 holds channel 2, the remapped one";
    EXPECT_EQ(log_count("send job failed"), 0u);
    EXPECT_GE(log_count("###firsttime = "), 1u);
    expect_clean_board();

    // A restart finds the chips still hashing their last job with refresh off: they kept
    // the DAG, pass the chip check and go on finding shares the pool accepts.
    veko.reset();
    sleep(1);  // the board stands without its daemon for over three retention times
    const size_t checks = log_count("axi_dag_chip_fail exit2");
    const double valid = pool_->stat("shares_valid");
    veko = std::make_unique<Veko>();
    ASSERT_TRUE(log_waits("axi_dag_chip_fail exit2", checks + 1));
    push();
    ASSERT_TRUE(shares_valid(valid + 3)) << "valid " << pool_->stat("shares_valid") << ", invalid "
                                         << pool_->stat("shares_invalid");
    EXPECT_EQ(pool_->stat("shares_invalid"), 0);
    expect_clean_board();
}

TEST_F(MiningBoard, PollModeReadsTheResultRegistersAndSubmits) {
    start_pool("enablePoll=1\n");
    Veko veko;
    load_and_send();
    ASSERT_TRUE(shares_valid(6)) << "valid " << pool_->stat("shares_valid") << ", invalid "
                                 << pool_->stat("shares_invalid");
    EXPECT_EQ(pool_->stat("shares_invalid"), 0);
    EXPECT_EQ(log_count("axi_netlink_init success"), 0u) << "the result channel is for interrupt mode";
    EXPECT_GE(log_count("hash:qspi="), 6u);
}

// Without quick jobs the packages go out on the job timer only, armed for every 12 s once a
// DAG load has completed: jobs reach the chips and their shares reach the pool.
TEST_F(MiningBoard, WithoutQuickJobsTheJobTimerSendsThePackagesOnceTheDagIsLoaded) {
    start_pool("enableQuickJob=0\n");
    Veko veko;
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 1));
    push();
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 2));
    push();
    ASSERT_TRUE(wait_for([] { return driver_jobs() >= 2; }, 60s)) << "jobs " << driver_jobs();
    ASSERT_TRUE(shares_valid(1)) << "invalid " << pool_->stat("shares_invalid");
    EXPECT_EQ(pool_->stat("shares_invalid"), 0);
}

// A customer type 1 board: its pool file is written from the variant's defaults at every
// start, with the currency ETC. It mines on through several DAG cycles (the first load, the
// reload of the channels reset after it, a new epoch), each of which reads the pools file
// again: ETC stays ETC, so no cycle reboots the board.
TEST_F(MiningBoard, CustomerType1MinesEtcThroughSeveralDagCyclesWithoutAReboot) {
    write_file("/mnt/etc/cfg_sys.txt", "enableFullDag=0\n");  // short loads: the cycles matter here
    // ETC halves the pool's epoch: epoch 2 has a seed to load (epoch 0's is all zero).
    pool_ = std::make_unique<TestPool>(
        std::vector<std::string>{"--epoch", "2", "--push-interval", "0", "--difficulty", kDifficulty});
    ASSERT_TRUE(pool_->ok());
    write_file("/mnt/etc/custom.txt", "type=1\nurl=stratum+tcp://127.0.0.1:" + std::to_string(pool_->port()) + "\n");
    write_file("/mnt/etc/page_pools_params.json", R"({"code":200,"data":{"currency":"ETH"}})");  // replaced
    Veko veko;
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 1)) << "no first load";
    EXPECT_NE(read_file("/mnt/etc/page_pools_params.json").find("\"ETC\""), std::string::npos);
    push();
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 2)) << "no reload";
    push();
    ASSERT_TRUE(wait_for([&] { return pool_->stat("shares_valid") + pool_->stat("shares_invalid") >= 1; }, 120s))
        << "no share reached the pool";
    const int jobs = driver_jobs();
    EXPECT_GT(jobs, 0);
    push("{\"epoch\":4}");
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 3)) << "no load of the new epoch";
    push("{\"epoch\":4}");
    ASSERT_TRUE(wait_for([&] { return driver_jobs() > jobs; }, 60s)) << "no job after the new load";
    EXPECT_GE(log_count("currency of operation is ETC"), 3u);
    EXPECT_EQ(log_count("differs from the DAG's"), 0u);
    EXPECT_EQ(hw_number("events", "reboot"), 0);
}

// A chip whose frames never end (its master never reports done): the frame read after the
// load gives up on it as on a FIFO that never gets ready, drops it, and the load goes on:
// the other chips mine.
TEST_F(MiningBoard, AChipWhoseFramesNeverEndIsDroppedAndTheLoadGoesOn) {
    ASSERT_EQ(hwmodel::model_set_chip_fault(std::getenv("BOARD_SIM"), 6, 2, R"({"frame_hang": true})"), 0);
    start_pool("enablePoll=0\n");
    Veko veko;
    ASSERT_NO_FATAL_FAILURE(load_and_send());
    ASSERT_TRUE(shares_valid(3)) << "valid " << pool_->stat("shares_valid");
    EXPECT_GE(log_count("qspi=6, cs=0x2, fraddr=0x0, frame_done=0x0, timeout\n"), 1u);
    EXPECT_EQ(chip_number(6, 2, "takes_jobs"), 0);
    EXPECT_EQ(chip_number(6, 1, "takes_jobs"), 1);
    EXPECT_EQ(chip_number(6, 3, "takes_jobs"), 1);
}

// A chip whose interrupt line keeps failing stops veko once. Started again, veko keeps it
// out of the load while /mnt/persist.json records it, and mines with the other chips.
TEST_F(MiningBoard, AChipWithALastingInterruptFaultIsTakenOutOnceAndTheOthersMine) {
    ASSERT_EQ(hwmodel::model_set_chip_fault(std::getenv("BOARD_SIM"), 5, 1, R"({"irq_fail": true})"), 0);
    start_pool("enablePoll=0\n");
    {
        Veko veko;
        ASSERT_NO_FATAL_FAILURE(load_and_send());
        ASSERT_TRUE(veko.ended(120s)) << "the interrupt failure did not end veko";
    }
    ASSERT_EQ(persist_count("irq5-1"), 1);
    const size_t handed = log_count("dag handed over, run state 5");
    Veko veko;
    ASSERT_TRUE(log_waits("dag handed over, run state 5", handed + 1));
    push();
    const double valid = pool_->stat("shares_valid");
    ASSERT_TRUE(shares_valid(valid + 6)) << "valid " << pool_->stat("shares_valid");
    EXPECT_FALSE(veko.ended(1s)) << "veko stopped again";
    EXPECT_EQ(persist_count("irq5-1"), 1);
    EXPECT_EQ(chip_number(5, 1, "takes_jobs"), 0);
    EXPECT_EQ(chip_number(5, 0, "takes_jobs"), 1);
    EXPECT_EQ(chip_number(5, 2, "takes_jobs"), 1);
    EXPECT_GE(log_count("qspi=5, cs=1 stays out: interrupt failure recorded\n"), 1u);
}

// Channel 2's chips have bad arrays 7 and 100; without them in /mnt/vmc.txt the DAG is laid
// over the bad arrays and the pool rejects what those chips find.
TEST_F(MiningBoard, ABadArrayMissingFromTheVmcFileGivesSharesThePoolRejects) {
    write_vmc(false);
    start_pool("enablePoll=0\n");
    Veko veko;
    load_and_send();
    ASSERT_TRUE(wait_for([&] { return pool_->stat("shares_invalid") >= 1; }, 180s))
        << "valid " << pool_->stat("shares_valid");
}

// A single-chip run on a chip with twenty bad arrays spread over its DRAM, all listed in
// /mnt/vmc.txt: the DAG is laid out around them, so every share the chip finds is valid. A
// wrong remap table, memory limit or failed-array count makes nearly every hash wrong here.
TEST_F(MiningBoard, ASingleChipWithTwentyBadArraysMinesValidShares) {
    std::string bad;
    for (int k = 0; k < 20; ++k) {
        if (k != 0) bad += ',';
        bad += std::to_string(7 + 19 * k);
    }
    ASSERT_EQ(hwmodel::model_set_chip_fault(std::getenv("BOARD_SIM"), 2, 0, "{\"bad\":[" + bad + "]}"), 0);
    write_file("/mnt/vmc.txt", "2,0," + bad + ",\n");
    start_pool("enablePoll=0\n");
    Veko veko({"1", "2", "0"});
    load_and_send();
    ASSERT_TRUE(wait_for(
        [&] { return pool_->stat("shares_valid") >= 3 || pool_->stat("shares_invalid") >= 1; }, 120s));
    EXPECT_EQ(pool_->stat("shares_invalid"), 0) << "the pool rejected shares of the chip with bad arrays";
    EXPECT_GE(pool_->stat("shares_valid"), 3);
}

}  // namespace
