// veko on a simulated board loading the DAG of the test pool's epoch into the chips:
// first load and the reload after it, single wake per seed, forced full transfers, a seed
// change in mid-load, an epoch change while the chips hash, and restarts that find the chips
// still holding the DAG.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "ethash.h"
#include "model.h"
#include "owners.h"
#include "pool_helpers.h"

namespace {

using namespace std::chrono_literals;
using pooltest::TestPool;

constexpr const char* kLog = "/mnt/log/veko.log";  // kept with the board folder when a test fails
constexpr const char* kSeedFile = "/tmp/seed.txt";
constexpr int kMissingQspi = 11;  // chip (11, 3) is not in /mnt/vmc.txt
constexpr int kMissingCs = 3;

bool exists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

size_t log_count(const std::string& what) {
    return count_of(read_file(kLog), what);
}

bool log_waits(const std::string& what, size_t times, std::chrono::milliseconds limit = 90s) {
    return wait_for([&] { return log_count(what) >= times; }, limit);
}

// "0x" and 64 hex digits to the 32 raw bytes.
std::string seed_bytes(const std::string& text) {
    std::string out;
    for (size_t i = 2; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// veko on the whole board, or "veko 1 QSPI CS".
using Veko = VekoProcess;

// A chip of the model's status: its "dag" object members and its mark count.
struct ChipDag {
    int held = -1;
    int epoch = -1;
    int items = -1;
    bool matches = false;
    int marks = -1;
    int memLimit = -1;
};

ChipDag chip_dag(int qspi, int cs) {
    ChipDag out;
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) return out;
    CJsonPtr root(cJSON_Parse(text.c_str()));
    const cJSON* chip = nullptr;
    cJSON_ArrayForEach(chip, cJSON_GetObjectItemCaseSensitive(root.get(), "chips")) {
        if (cJSON_GetObjectItemCaseSensitive(chip, "qspi")->valueint != qspi ||
            cJSON_GetObjectItemCaseSensitive(chip, "cs")->valueint != cs)
            continue;
        const cJSON* dag = cJSON_GetObjectItemCaseSensitive(chip, "dag");
        out.held = cJSON_GetObjectItemCaseSensitive(dag, "held")->valueint;
        out.epoch = cJSON_GetObjectItemCaseSensitive(dag, "epoch")->valueint;
        out.items = cJSON_GetObjectItemCaseSensitive(dag, "items")->valueint;
        out.matches = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(dag, "matches"));
        out.marks = cJSON_GetObjectItemCaseSensitive(chip, "marks")->valueint;
        out.memLimit = cJSON_GetObjectItemCaseSensitive(chip, "mem_limit")->valueint;
    }
    return out;
}

// A number of the model's status by its path of member names; -1 when missing.
double status_number(std::initializer_list<const char*> path) {
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) return -1;
    CJsonPtr root(cJSON_Parse(text.c_str()));
    const cJSON* node = root.get();
    for (const char* name : path) node = cJSON_GetObjectItemCaseSensitive(node, name);
    return cJSON_IsNumber(node) ? node->valuedouble : -1;
}

double generator(const char* member) { return status_number({"dag", "generator", member}); }

bool listed(int qspi, int cs) {
    return !(qspi == kMissingQspi && cs == kMissingCs);
}

// Every listed chip holds the DAG of epoch with items items, built from the right light
// cache, with its load marks; the unlisted chip holds nothing.
void expect_all_loaded(int epoch, int items) {
    for (int qspi = 0; qspi < 12; ++qspi) {
        for (int cs = 0; cs < 4; ++cs) {
            ChipDag d = chip_dag(qspi, cs);
            if (!listed(qspi, cs)) {
                EXPECT_EQ(d.held, 0) << "unlisted chip got the DAG";
                continue;
            }
            EXPECT_EQ(d.held, 1) << qspi << "," << cs;
            EXPECT_EQ(d.epoch, epoch) << qspi << "," << cs;
            EXPECT_EQ(d.items, items) << qspi << "," << cs;
            EXPECT_TRUE(d.matches) << qspi << "," << cs;
            EXPECT_EQ(d.marks, 48) << qspi << "," << cs;
        }
    }
}

class DagBoard : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir("/mnt/etc", 0755);
        mkdir("/mnt/log", 0755);
        mkdir("/tmp/log", 0755);
        write_file("/mnt/etc/cfg_log.txt", "level=3\nfile=/mnt/log/veko.log\nmax_size=67108864\n");
        std::string vmc;
        for (int qspi = 0; qspi < 12; ++qspi) {
            for (int cs = 0; cs < 4; ++cs) {
                if (listed(qspi, cs))
                    vmc += std::to_string(qspi) + "," + std::to_string(cs) + "," +
                           (qspi == 2 ? "7,100," : "") + "\n";
            }
        }
        write_file("/mnt/vmc.txt", vmc);
    }
    // Starts the test pool (epoch 1, pushes only on request) and points veko at it.
    void start_pool(const std::string& cfgSys = "") {
        write_file("/mnt/etc/cfg_sys.txt", cfgSys);
        pool_ = std::make_unique<TestPool>(std::vector<std::string>{"--epoch", "1", "--push-interval", "0"});
        ASSERT_TRUE(pool_->ok());
        write_file("/mnt/etc/page_pools_params.json",
                   "{\"code\":200,\"data\":{\"poolurl\":\"stratum+tcp://127.0.0.1:" +
                       std::to_string(pool_->port()) + "\",\"username\":\"0xabc.rig7\",\"password\":\"x\"}}");
    }
    void push(const std::string& body = "{}") { pool_->http("POST", "/push", body); }

    // First load on a fresh board and the reload of the channels reset after it.
    void load_until_steady() {
        ASSERT_TRUE(log_waits("dag handed over, run state 5", 1));
        push();
        ASSERT_TRUE(log_waits("dag handed over, run state 5", 2));
    }

    std::unique_ptr<TestPool> pool_;
};

TEST_F(DagBoard, FirstSeedLoadsEveryChipThenTheResetChannelsAreReloaded) {
    start_pool();
    Veko veko;
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 1)) << "no first load";
    // The logic reports every listed chip as having taken the DAG data.
    ASSERT_EQ(log_count("final chip_status30=0xf\n"), 11u) << "the first load did not reach every chip";
    ASSERT_EQ(log_count("qspi=11, final chip_status30=0x7\n"), 1u) << "the first load did not reach every chip";
    const std::string seed = pool_->work("seed");
    EXPECT_EQ(read_file(kSeedFile), seed_bytes(seed));
    EXPECT_EQ(log_count("axi_dag_add_transfer_all enter"), 1u);
    EXPECT_EQ(log_count("axi_dag_add_prepare_and_start exit"), 2u) << "a short pass and a full one";
    EXPECT_EQ(read_file("/tmp/dag_cnt.txt"), "DagCnt=1\n");
    // veko logs the progress of its light-cache builds as the Ethash library reports it.
    EXPECT_GE(log_count("Calculate hash512_cache process: %0.00\r"), 1u);
    EXPECT_EQ(log_count("Calculate hash512_cache process: %0.00\r"),
              log_count("Calculate hash512_cache process: %100.00\r"));
    // The first load since boot resets every loaded channel: the chips lose the DAG.
    EXPECT_EQ(chip_dag(0, 0).marks, 0);

    push();  // the same seed wakes the thread once more: the chip check finds the marks gone
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 2)) << "no reload after the reset";
    EXPECT_EQ(log_count("axi_dag_add_transfer_all enter"), 1u) << "the reload is not a full transfer";
    EXPECT_EQ(log_count("must send dag"), 12u) << "one line per loaded channel";
    expect_all_loaded(1, ethash_calculate_full_dataset_num_items(1));
    // Channel 2's chips have two failed arrays: the items spread over 382 arrays.
    const int items = ethash_calculate_full_dataset_num_items(1);
    EXPECT_EQ(chip_dag(2, 0).memLimit, items / 382 + 1);
    EXPECT_EQ(chip_dag(0, 0).memLimit, items / 384 + 1);

    // Further packages of the loaded seed do not wake the thread.
    const size_t wakes = log_count("wait g_stDagComputeMutex3");
    const size_t packages = log_count("axi_dag_process seed:");
    push();
    push();
    ASSERT_TRUE(log_waits("axi_dag_process seed:", packages + 2, 10s));
    sleep(1);
    EXPECT_EQ(log_count("wait g_stDagComputeMutex3"), wakes);
}

// Chip (4, 1) lists 330 bad arrays: more than its list holds and more than leave room for the
// dataset. Its mark in u64VmcOverFlow outlives the transfer reset of every cycle.
TEST_F(DagBoard, CycleDagForcesAFullTransferPerPackageAndShortLoadsTellTheLogic10000Items) {
    std::string vmc = read_file("/mnt/vmc.txt");
    std::string full = "4,1,";
    for (int i = 0; i < 330; ++i) full += std::to_string(i) + ",";
    vmc.replace(vmc.find("4,1,\n"), 5, full + "\n");
    write_file("/mnt/vmc.txt", vmc);
    start_pool("enableCycleDag=1\nenableFullDag=0\n");
    Veko veko;
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 1));
    push();
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 2));
    push();
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 3));
    EXPECT_EQ(log_count("axi_dag_add_transfer_all enter"), 3u);
    EXPECT_EQ(log_count("axi_dag_add_prepare_and_start exit"), 3u)
        << "one pass per load without the full DAG";
    EXPECT_EQ(log_count("axi_dag_chip_fail enter"), 0u);
    EXPECT_EQ(generator("items"), 10000);
    EXPECT_EQ(chip_dag(5, 1).items, 10000);
    EXPECT_EQ(log_count("qspi=4, cs=1, fail array=330, dag=65, exceed"), 3u);
    EXPECT_EQ(log_count("chips over their bad-array limits: 0x20000\n"), 3u) << "the mark did not survive";
    EXPECT_EQ(chip_dag(4, 1).held, 0);
}

TEST_F(DagBoard, SeedChangeInMidLoadAbandonsTheLoadAndLoadsTheNewDag) {
    start_pool();
    Veko veko;
    ASSERT_TRUE(log_waits("axi_dag_add_prepare_and_start exit", 1));
    push("{\"epoch\":2}");
    ASSERT_TRUE(log_waits("seed changed while transferring dag, reset all master and slave", 1));
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 1));
    EXPECT_EQ(log_count("dag handed over"), 1u) << "the abandoned load was handed over";
    EXPECT_EQ(log_count("axi_dag_add_transfer_all enter"), 2u);
    EXPECT_EQ(read_file(kSeedFile), seed_bytes(pool_->work("seed")));
    push("{\"epoch\":2}");  // reload of the channels reset after the first load
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 2));
    expect_all_loaded(2, ethash_calculate_full_dataset_num_items(2));
}

TEST_F(DagBoard, SingleChipRunLoadsOnlyTheSelectedChip) {
    start_pool();
    Veko veko({"1", "5", "2"});
    load_until_steady();
    EXPECT_EQ(log_count("must send dag"), 1u);
    for (int qspi = 0; qspi < 12; ++qspi) {
        for (int cs = 0; cs < 4; ++cs) {
            ChipDag d = chip_dag(qspi, cs);
            if (qspi == 5 && cs == 2) {
                EXPECT_EQ(d.held, 1);
                EXPECT_EQ(d.items, ethash_calculate_full_dataset_num_items(1));
                EXPECT_EQ(d.marks, 48);
            } else {
                EXPECT_EQ(d.held, 0) << qspi << "," << cs;
                EXPECT_EQ(d.marks, 0) << qspi << "," << cs;
            }
        }
    }
}

// An epoch change while the chips hash: the new DAG reaches every chip, and a package of the
// new seed that comes during its load is not sent to the chips, which are still listed for
// jobs but lost their DAG to the load's reset.
TEST_F(DagBoard, EpochChangeLoadsTheNewDagBeforeAnyJobOfIt) {
    start_pool();
    Veko veko;
    load_until_steady();
    push();
    ASSERT_TRUE(wait_for([] { return status_number({"driver", "jobs"}) >= 1; }, 30s)) << "no job of epoch 1";
    const size_t starts = log_count("axi_dag_add_prepare_and_start exit");
    push("{\"epoch\":2}");
    ASSERT_TRUE(log_waits("axi_dag_add_prepare_and_start exit", starts + 1)) << "no load of epoch 2";
    const size_t packages = log_count("axi_dag_process seed:");
    push("{\"epoch\":2}");
    ASSERT_TRUE(log_waits("axi_dag_process seed:", packages + 1, 30s));
    ASSERT_EQ(log_count("dag handed over"), 2u) << "the package came after the load";
    ASSERT_TRUE(log_waits("dag handed over, run state 5", 3));
    EXPECT_EQ(status_number({"driver", "jobs_without_dag"}), 0) << "the board counted jobs to chips without the DAG";
    expect_all_loaded(2, ethash_calculate_full_dataset_num_items(2));
}

// Epoch 640 and above would overrun the 96 MiB area: refused, the chips keep their DAG.
TEST_F(DagBoard, EpochBeyondTheAreaIsRefusedAndTheChipsKeepTheirDag) {
    start_pool();
    Veko veko;
    load_until_steady();
    const double starts = generator("starts");
    push("{\"epoch\":640}");
    ASSERT_TRUE(log_waits("more than 100663296: no dag loaded", 1));
    push("{\"epoch\":639}");
    ASSERT_TRUE(log_waits("axi_dag_add_prepare_and_start exit", 4, 120s)) << "epoch 639 still fits";
    EXPECT_EQ(log_count("more than 100663296: no dag loaded"), 1u);
    EXPECT_EQ(generator("starts"), starts + 1);
}

TEST_F(DagBoard, RestartTakesTheChipCheckPath) {
    start_pool();
    const char* hw = std::getenv("BOARD_SIM");
    ASSERT_NE(hw, nullptr);
    {
        Veko veko;
        load_until_steady();
    }
    const double starts = generator("starts");

    // Same seed, chips kept their DAG: jobs start without a load.
    write_file(kLog, "");
    {
        Veko veko;
        ASSERT_TRUE(log_waits("axi_dag_add_enable_int_for_send_job exit", 1));
        ASSERT_TRUE(log_waits("axi_dag_chip_fail exit2", 1));
        sleep(1);
        EXPECT_EQ(log_count("seed read &&&&&&&&&:"), 1u);
        EXPECT_EQ(log_count("axi_dag_add_transfer_all enter"), 0u);
        EXPECT_EQ(log_count("axi_dag_add_init_dag_state enter"), 0u);
        EXPECT_EQ(generator("starts"), starts);
    }

    // A chip that lost its marks costs its channel a reload, and only its channel.
    ASSERT_EQ(hwmodel::model_clear_dag_marks(hw, 4, 2), 0);
    write_file(kLog, "");
    {
        Veko veko;
        ASSERT_TRUE(log_waits("dag handed over, run state 5", 1));
        EXPECT_EQ(log_count("must send dag"), 1u);
        EXPECT_EQ(log_count("id_fail qspi=4, cs=2, must send dag"), 1u);
        EXPECT_EQ(log_count("axi_dag_add_transfer_all enter"), 0u);
        EXPECT_EQ(generator("starts"), starts + 1);
        expect_all_loaded(1, ethash_calculate_full_dataset_num_items(1));
    }

    // Every chip gone: the run-state files of a fresh start are deleted.
    for (int qspi = 0; qspi < 12; ++qspi) {
        for (int cs = 0; cs < 4; ++cs)
            ASSERT_EQ(hwmodel::model_set_chip_fault(hw, qspi, cs, "{\"absent\":true}"), 0);
    }
    const char* files[] = {"/tmp/uptime.txt", "/tmp/board_intr.txt", "/tmp/linechart.json",
                           "/tmp/pools_minerinfo.json"};
    for (const char* f : files) write_file(f, "x");
    write_file(kLog, "");
    {
        Veko veko;
        ASSERT_TRUE(log_waits("there is no chip left to send job", 1));
        EXPECT_FALSE(exists(kSeedFile));
        for (const char* f : files) EXPECT_FALSE(exists(f)) << f;
    }
}

}  // namespace
