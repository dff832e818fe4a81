/*
 * Loads the epoch's DAG into the mining chips from a worker thread woken by new pool packages.
 * axi_dag_process runs for each package and compares its seed with the last one handed over; when
 * the seed is new, it counts a wake-up under g_stDagComputeMutex and signals. dag_thread then runs
 * run_cycle. Chips that need a load are parked from the live fail list (aaau32FailArray) into its
 * copy, the light cache is built in the mapped device area and the logic is started and watched.
 * finish_send_dag then writes limits and load marks, returns the chips to the live list and hands
 * them to jobs. Live-list flags and the run state are written under the job mutex through JobLock,
 * since the poll and dispatch threads read them.
 */
#include "veko_dag.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devseam.h"
#include "ethash.h"
#include "hwkit.h"
#include "owners.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_compute.h"
#include "veko_misc.h"
#include "veko_netlink.h"
#include "veko_qspi.h"
#include "veko_web.h"
#include "veko_webcfg.h"

// Progress and load states this thread writes; s32DagWebState is 0 at the start of a full
// transfer, 1 while a reported load runs and 2 when it is done.
DAG_STATE_S g_stDagState;
// dag_thread holds it for a whole cycle; axi_dag_process takes it to add to g_u32DagWake.
pthread_mutex_t g_stDagComputeMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_stDagSeedConditionCond = PTHREAD_COND_INITIALIZER;
pthread_mutex_t g_stDagSendMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_t g_stThreadDag{};
// Seed of the DAG the chips hold. Each cycle compares the package with it to choose a full
// transfer or a chip check. axi_dag_get_seed restores it from VEKO_SEED_FILE.
uint8_t g_au8BackupSeed[VEKO_HASH_LEN] = {};
// Seed of the last package that woke the thread; a package with the same seed does not wake it
// again unless cycle loading is on.
uint8_t g_au8BackupJobSeed[VEKO_HASH_LEN] = {};

namespace {

constexpr int kPollSeconds = 5;
constexpr int kRebootPolls = 10;  // polls of a first pass after which the board is rebooted
// Expected value of each engine's identity register, indexed by engine number, as chip_identity
// compares it.
constexpr std::array<uint32_t, QSPI_PE_NUM> kPeIdentity = {0x50450000, 0x50450010, 0x50450020, 0x50450004,
                                                           0x50450014, 0x50450024, 0x50450008, 0x50450018,
                                                           0x50450028, 0x5045000C, 0x5045001C, 0x5045002C};
// Removed by axi_dag_chip_fail when no chip is left working.
constexpr const char* kFilesOfFreshStart[] = {VEKO_SEED_FILE, "/tmp/uptime.txt", "/tmp/board_intr.txt",
                                              "/tmp/linechart.json", "/tmp/pools_minerinfo.json"};

uint32_t g_u32DagWake = 0;  // packages handed over and not yet taken by the thread (under the lock)
// Set by the DAG thread when a load reset channels: the pool thread, which alone keeps
// g_au8BackupJobSeed, then forgets it, so that the next package wakes the thread again.
std::atomic<bool> g_forgetJobSeed{false};
ethash_epoch_search_cache g_stEpochSearch;  // the pool seed's epoch search (DAG thread only)

// The Ethash library's reports of a light-cache build, into the daemon's log.
void log_light_cache_progress(void* /*user*/, double percent) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, HWKIT_LOG_CHANNEL_DAEMON, "Calculate hash512_cache process: %%%.2f\r\n",
                    percent);
}
void log_ethash_error(void* /*user*/, const char* text) {
    hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_DAEMON, "%s", text);
}
// Passed to create_epoch_context so the library's progress and errors reach the log.
constexpr ethash_reporter kEthashLog{log_light_cache_progress, log_ethash_error, nullptr};

using FailList = uint32_t[AXI_QSPI_NUM][AXI_CS_NUM][AXI_FAIL_ARRAY_LEN];

// The job mutex as the DAG thread takes it: the thread can be cancelled at any point, so not
// while it holds the mutex (jobs would stop for good). The poll pass and the job dispatch
// read the working flags (element [0] of the live bad-array lists) and the run state under
// it, so this thread writes them under it; so does any chip bring-up that may drop a chip.
class JobLock {
public:
    JobLock() {
        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldState_);
        pthread_mutex_lock(&g_stComputeJobMutex);
    }
    ~JobLock() {
        pthread_mutex_unlock(&g_stComputeJobMutex);
        pthread_setcancelstate(oldState_, nullptr);
    }
    JobLock(const JobLock&) = delete;
    JobLock& operator=(const JobLock&) = delete;

private:
    int oldState_ = PTHREAD_CANCEL_ENABLE;
};

// The working set of one cycle of the DAG thread.
struct DagCycle {
    WORK_PACK_S stPack;
    // Highest bad-array count among the channel's accepted chips, filled by axi_dag_check_vmc.
    uint32_t au32MaxFail[AXI_QSPI_NUM] = {};
    // Bit cs set for each chip of the channel loaded this cycle.
    uint32_t au32ChannelMask[AXI_QSPI_NUM] = {};
    // OR of the channel's three final chip-status words; bit cs set means chip cs finished.
    uint32_t au32Status[AXI_QSPI_NUM] = {};
    int s32Items = 0;       // dataset items of the epoch
    int s32CacheItems = 0;  // light-cache items
    int s32Epoch = 0;
    const char* pszCurrency = "ETH";  // "ETH" or "ETC": the epoch's coin
    // True when every chip is reloaded because the seed changed or cycle loading is on.
    bool bFull = false;
    // Non-zero when the load publishes progress, board states and LEDs. It is set by a full
    // transfer, or by axi_dag_chip_fail when no chip is left live.
    int s32Reported = 0;
};

bool seed_is_zero(const uint8_t* seed) {
    return std::all_of(seed, seed + VEKO_HASH_LEN, [](uint8_t b) { return b == 0; });
}

void log_seed(const char* title, const uint8_t* seed) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "%s", title);
    for (size_t i = 0; i < VEKO_HASH_LEN; ++i) hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "0x%x ", seed[i]);
    hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "\n");
}

void set_interrupts(int enable) {
    // Polling mode (enablePoll 1) leaves interrupts untouched; a failed switch is only logged.
    if (g_stCfgParam.enablePoll == 1) return;
    if (axi_qspi_set_int(enable) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0,
                        enable != 0 ? "enable interrupt failed:%s\n" : "disable interrupt failed:%s\n",
                        std::strerror(errno));
    }
}

void reboot_board(int polls) {
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "dag not finished after %d polls, reboot the board\n", polls);
    hwkit_board_reboot();
}

// Working epoch and sizes of the package's seed; -1 when no load is possible.
int epoch_of_seed(DagCycle& cyc) {
    char text[sizeof(g_stCfgParam.as8Currency)] = {};
    veko_cfg_copy_field(text, sizeof(text), g_stCfgParam.as8Currency);  // SIGUSR1 may reload it
    const char* currency = text;
    if (std::strcmp(currency, "ETH") == 0 || std::strcmp(currency, "ETC") == 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "################### Now ,the currency of operation is %s \n",
                        currency);
    } else {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "unknown currency:%s\n", currency);
        // An unknown currency falls back to ETH for both the epoch and the context.
        currency = "ETH";
    }
    cyc.pszCurrency = std::strcmp(currency, "ETC") == 0 ? "ETC" : "ETH";
    // A negative result means the search found no epoch for the seed; it becomes -1.
    int poolEpoch = ethash_find_epoch_number(&g_stEpochSearch, cyc.stPack.au8Seed);
    int epoch = poolEpoch < 0 ? -1 : ethash_working_epoch(poolEpoch, currency);
    if (epoch < 0 || epoch > ethash::max_epoch_number) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "seed matches no epoch, no dag loaded\n");
        return -1;
    }
    int cacheItems = ethash_calculate_light_cache_num_items(epoch);
    // The whole epoch context must fit the mapped area, because prepare_light_cache builds it
    // there.
    if (ethash_epoch_context_size(cacheItems) > DAGK_AREA_SIZE) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0,
                        "epoch %d needs %llu bytes of dag area, more than %llu: no dag loaded\n", epoch,
                        static_cast<unsigned long long>(ethash_epoch_context_size(cacheItems)),
                        static_cast<unsigned long long>(DAGK_AREA_SIZE));
        return -1;
    }
    cyc.s32Epoch = epoch;
    cyc.s32CacheItems = cacheItems;
    cyc.s32Items = ethash_calculate_full_dataset_num_items(epoch);
    return 0;
}

void prepare_vmc() {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_prepare_vmc enter\n");
    axi_netlink_read_irq_fail();  // chips recorded with interrupt failures stay out
    {
        // The vmc file rewrites the live list, which the poll and dispatch threads read, so this
        // runs under the job mutex.
        JobLock lock;
        veko_cfg_read_vmc_file();  // clears both fail lists first
    }
    axi_cfg_web_analysis();
    log_seed("backup seed use &&&&&&&&&:", g_au8BackupSeed);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_prepare_vmc exit\n");
}

void clear_counters() {
    // Accept and reject counts, total hash rate and every board record are zeroed together under
    // g_stDagSendMutex.
    pthread_mutex_lock(&g_stDagSendMutex);
    SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    acc.s32TotalAccept = 0;
    acc.s32TotalReject = 0;
    acc.AllBoardHashRate = 0;
    for (BOARD_ACCOUNT_S& board : acc.astBoard) board = BOARD_ACCOUNT_S{};
    pthread_mutex_unlock(&g_stDagSendMutex);
}

void transfer_all() {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_transfer_all enter\n");
    AXI_PRIV_S& priv = g_stAxiPriv;
    set_interrupts(0);
    axi_led_set(2, 0);
    clear_counters();
    uint8_t temperature = 0;
    if (hwkit_i2c_read_temp(&temperature) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "timer read temperature failed!\n");
    } else {
        g_solutionAccount.u8Temperature = temperature;
    }
    axi_qspi_master_reset_all();
    veko_qspi_reset_all();
    veko_qspi_channel_switch(0, 1);
    g_stDagState.f32DagProgress = 0.0f;
    g_stDagState.s32DagWebState = 0;
    for (auto& board : g_stDagState.as32BoardDagState) board = 0;
    // Interrupt failures recorded so far are forgotten, since every chip gets a fresh load.
    std::memset(priv.aas32IrqFail, 0, sizeof(priv.aas32IrqFail));
    std::remove(VEKO_DAG_CNT_FILE);
    std::remove(VEKO_PLL_FILE);
    // Every working chip is parked in the copy list and the live list emptied, so the dispatch
    // sees no working chip while its DAG is rewritten. finish_send_dag copies them back.
    JobLock lock;
    for_each_chip_in_use([&](int qspi, int cs) {
        if (priv.aaau32FailArray[qspi][cs][0] != 0) {
            std::memcpy(priv.aaau32FailArrayCopy[qspi][cs], priv.aaau32FailArray[qspi][cs],
                        sizeof(priv.aaau32FailArrayCopy[qspi][cs]));
        }
    });
    std::memset(priv.aaau32FailArray, 0, sizeof(priv.aaau32FailArray));
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_transfer_all exit\n");
}

void set_run_state(int32_t state) {
    JobLock lock;
    g_stAxiPriv.s32RunState = state;
}

// The chips hold the DAG: jobs may run. The chips just loaded refresh their DRAM, so the next
// job switches refresh off again; both under the job mutex, so that a job switching refresh
// off at this moment cannot mark it done afterwards.
void allow_jobs() {
    JobLock lock;
    g_stAxiPriv.s32RunState = VEKO_RUN_STATE_READY;
    g_stAxiPriv.s32RefreshDisabled = 0;
}

void enable_int_for_send_job() {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_enable_int_for_send_job enter\n");
    // Lets chips still on the live list take jobs while others reload. Interrupts are cycled off
    // and on, jobs are allowed and the shown load is marked complete (web state 2, board state 3).
    veko_qspi_cfg_board_info();
    set_interrupts(0);
    set_interrupts(1);
    allow_jobs();
    g_stDagState.f32DagProgress = 100.0f;
    g_stDagState.s32DagWebState = 2;
    for (auto& board : g_stDagState.as32BoardDagState) board = 3;
    veko_compute_jobs_ready();
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_enable_int_for_send_job exit\n");
}

void init_dag_state(DagCycle& cyc) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_init_dag_state enter\n");
    AXI_PRIV_S& priv = g_stAxiPriv;
    std::fill(std::begin(cyc.au32ChannelMask), std::end(cyc.au32ChannelMask), 0u);
    for_each_chip_in_use([&](int qspi, int cs) {
        // Only chips parked in the copy list are loaded.
        if (priv.aaau32FailArrayCopy[qspi][cs][0] == 0) return;
        axi_qspi_master_reset_one(qspi);
        {
            JobLock lock;
            // The per-chip setup may drop the chip by clearing its copy-list flag, hence the
            // second check below.
            veko_qspi_vmc_cfg_for_each(qspi, cs, 1);
        }
        if (priv.aaau32FailArrayCopy[qspi][cs][0] != 0) {
            g_stDagState.aas32ChipDagState[qspi][cs] = DAG_CHIP_LOADING;
            // Example: loading chips 0 and 2 of a channel gives mask 0b101.
            cyc.au32ChannelMask[qspi] |= 1u << cs;
            priv.aas32IrqFail[qspi][cs] = 0;
        }
    });
    // Only a reported load shows loading states (web 1, boards 1).
    if (cyc.s32Reported != 0) {
        g_stDagState.s32DagWebState = 1;
        for (auto& board : g_stDagState.as32BoardDagState) board = 1;
    }
    veko_cfg_write_init_pll();
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_init_dag_state exit\n");
}

int prepare_light_cache(DagCycle& cyc) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_prepare_64m enter\n");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "epoch_number: %d\n", cyc.s32Epoch);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "epoch_seed: ");
    for (size_t i = 0; i < VEKO_HASH_LEN / 4; ++i) {
        uint32_t word = 0;
        std::memcpy(&word, cyc.stPack.au8Seed + 4 * i, sizeof(word));
        hwkit_log_print(HWKIT_LOG_INFO, 1, 0, "%x ", word);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 1, 0, "\n");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "full_dataset_num_item: %d\n", cyc.s32Items);
    // Builds the epoch context inside the mapped device area the logic reads; null ends the pass
    // as Failed.
    ethash_epoch_context* ctx = create_epoch_context(
        cyc.s32Epoch, cyc.pszCurrency, static_cast<uint8_t*>(g_stAxiPriv.pvDagAddr), DAGK_AREA_SIZE, &kEthashLog);
    if (ctx == nullptr) {
        return -1;
    }
    // A failed flush is logged and the load goes on.
    if (seam_ioctl(g_stAxiPriv.s32DagFd, DAGK_IOC_FLUSH_CACHE, nullptr) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "flush cache error\n");
    }
    // The context's own light-cache count replaces the one epoch_of_seed computed, and it is what
    // prepare_and_start writes.
    cyc.s32CacheItems = ctx->light_cache_num_items;
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_prepare_64m exit\n");
    return 0;
}

void prepare_and_start(const DagCycle& cyc, int items) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_prepare_and_start enter\n");
    // items is either the epoch's full count or DAG_FIRST_PASS_ITEMS, as load_pass chose.
    axi_write_reg(AXI_REG_DAG_ITEM_NUM, static_cast<uint32_t>(items));
    if (g_stCfgParam.boardVer != 0) {
        for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
            if (cyc.au32ChannelMask[qspi] == 0) continue;
            // Share of the epoch's items per array, given the channel's worst chip. The register
            // gets (perArray - 1) * 32, e.g. 126 gives 4000.
            uint32_t perArray = axi_dag_items_per_array(cyc.s32Items, cyc.au32MaxFail[qspi]);
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "&&&&&&&&&&&&& cfg pl QspiId:%d, aau32FailArrayLen:%d\n",
                            qspi, static_cast<int>(cyc.au32MaxFail[qspi]));
            axi_write_reg(axi_qspi_reg(qspi, AXI_REG_QSPI_DAG_LEN), perArray * 32 - 32);
        }
    }
    axi_write_reg(AXI_REG_DAG_CACHE_NUM, static_cast<uint32_t>(cyc.s32CacheItems));
    axi_write_reg(AXI_REG_DAG_CFG, DAG_PL_CFG);
    veko_qspi_channel_switch(1, 0);
    uint32_t gpio = 0;
    axi_read_reg(AXI_REG_DAG_GPIO_IN, &gpio);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "AXI_REG_DAG_GPIO_IN=0x%x\n", gpio);
    // Bit 1 of the control register is set and cleared about a microsecond later, only after every
    // size is written.
    axi_write_reg_bit(AXI_REG_GLOBAL_CTRL, 1, 1);
    usleep(1);
    axi_write_reg_bit(AXI_REG_GLOBAL_CTRL, 1, 0);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_prepare_and_start exit\n");
}

void print_qspi_status(const char* fmt30, const char* fmt34, const char* fmt38, uint32_t* orWords) {
    // Without orWords only non-zero words are logged. With it every word is logged and the three
    // words of a channel are OR-ed into orWords[qspi].
    const uint32_t regs[3] = {AXI_REG_QSPI_CHIP_STATUS30, AXI_REG_QSPI_CHIP_STATUS34,
                              AXI_REG_QSPI_CHIP_STATUS38};
    const char* fmts[3] = {fmt30, fmt34, fmt38};
    for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
        uint32_t all = 0;
        for (int k = 0; k < 3; ++k) {
            uint32_t word = 0;
            axi_read_reg(axi_qspi_reg(qspi, regs[k]), &word);
            if (word != 0 || orWords != nullptr) hwkit_log_print(HWKIT_LOG_INFO, 0, 0, fmts[k], qspi, word);
            all |= word;
        }
        if (orWords != nullptr) orWords[qspi] = all;
    }
}

// The pool's current package: the receive thread replaces it under the job mutex.
WORK_PACK_S current_pack() {
    JobLock lock;
    return g_stWorkPack;
}

bool seed_changed() {
    // True when the pool's current package no longer carries the seed being loaded,
    // g_au8BackupSeed.
    return std::memcmp(current_pack().au8Seed, g_au8BackupSeed, VEKO_HASH_LEN) != 0;
}

// Watches the logic until it finishes (its done bit, or all of the epoch's items). false when
// the pool's seed changed meanwhile.
bool watch(DagCycle& cyc, bool firstOfFull) {
    const int items = cyc.s32Items;
    int polls = 0;
    for (;;) {
        // Checked before anything else on each poll, so a seed change ends the watch within one
        // sleep.
        if (seed_changed()) return false;
        uint32_t gpio = 0;
        axi_read_reg(AXI_REG_DAG_GPIO_IN, &gpio);
        if ((gpio & 1u) != 0) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "finish transfer dag\n");
            return true;
        }
        // Only the first pass of a full transfer has the reboot limit. It is checked before each
        // sleep, so the twelfth poll without the done bit reboots, about 55 seconds after the
        // start.
        if (firstOfFull && polls++ > kRebootPolls) reboot_board(polls);
        uint32_t progress = 0;
        axi_read_reg(AXI_REG_DAG_PROGRESS, &progress);
        // Bit 0 is dropped to get the item count: e.g. a read of 1000 gives now 500, and with 2000
        // items 25%.
        int now = static_cast<int>(progress >> 1);
        float percent = items > 0 ? static_cast<float>(now) * 100.0f / static_cast<float>(items) : 0.0f;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "DAG process: %%%.2f,  Now: %d,  All: %d\r\n",
                        static_cast<double>(percent), now, items);
        if (now == items) return true;
        // Progress is published only for a reported load, and never during the first pass of a
        // full transfer.
        if (cyc.s32Reported != 0 && !firstOfFull) {
            g_stDagState.f32DagProgress = percent;
            g_stDagState.s32DagWebState = 1;
        }
        print_qspi_status("qspi=%d, chip_status30=0x%x\n", "qspi=%d, chip_status34=0x%x\n",
                          "qspi=%d, chip_status38=0x%x\n", nullptr);
        sleep(kPollSeconds);
    }
}

// Done: the logic finished; SeedChanged: the pool moved to another seed mid-load; Failed: no light
// cache could be built.
enum class PassEnd { Done, SeedChanged, Failed };

// One load pass through the logic.
PassEnd load_pass(DagCycle& cyc, bool firstOfFull, bool buildCache) {
    init_dag_state(cyc);
    if (buildCache) {
        if (prepare_light_cache(cyc) != 0) return PassEnd::Failed;
    } else {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_init_dag_state exit1\n");
    }
    // The full item count is loaded only with enableFullDag on and outside the first pass of a
    // full transfer. A full transfer with enableFullDag thus loads DAG_FIRST_PASS_ITEMS first,
    // then all items.
    int items = (g_stCfgParam.enableFullDag == 1 && !firstOfFull) ? cyc.s32Items : DAG_FIRST_PASS_ITEMS;
    prepare_and_start(cyc, items);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_read_and_print_qspi_status enter\n");
    const bool done = watch(cyc, firstOfFull);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_read_and_print_qspi_status exit\n");
    return done ? PassEnd::Done : PassEnd::SeedChanged;
}

void set_chip_status(DagCycle& cyc) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_set_chip_status exit\n");
    print_qspi_status("qspi=%d, final chip_status30=0x%x\n", "qspi=%d, final chip_status34=0x%x\n",
                      "qspi=%d, final chip_status38=0x%x\n", cyc.au32Status);
    for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
        for (int cs = 0; cs < AXI_CS_NUM; ++cs) {
            auto& state = g_stDagState.aas32ChipDagState[qspi][cs];
            // Only chips marked loading get a result, decided by bit cs of their channel's status
            // word.
            if (state == DAG_CHIP_LOADING)
                state = (cyc.au32Status[qspi] >> cs) & 1u ? DAG_CHIP_DONE : DAG_CHIP_NO_DONE;
        }
    }
    if (cyc.s32Reported != 0) {
        int loaded = 0;
        // Each board is four consecutive channels. It counts as loaded when every used channel's
        // status equals its mask exactly, e.g. mask 0b101 with status 0b100 fails the board.
        for (int board = 0; board < DAG_BOARD_NUM; ++board) {
            bool failed = false;
            for (int qspi = board * 4; qspi < board * 4 + 4; ++qspi) {
                if (cyc.au32ChannelMask[qspi] != 0 && cyc.au32Status[qspi] != cyc.au32ChannelMask[qspi]) {
                    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "########### qspi:%d, u32DagReg: 0x%x\n", qspi,
                                    cyc.au32Status[qspi]);
                    failed = true;
                }
            }
            if (!failed) {
                g_stDagState.as32BoardDagState[board] = 2;
                ++loaded;
            }
        }
        // The LED changes only when all DAG_BOARD_NUM boards loaded.
        if (loaded == DAG_BOARD_NUM) axi_led_set(0, 2);
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_set_chip_status exit\n");
}

// Finish of a load; true when channels were reset (the next job must wake the thread).
bool finish_send_dag(DagCycle& cyc) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_finish_send_dag enter\n");
    AXI_PRIV_S& priv = g_stAxiPriv;
    set_chip_status(cyc);
    {
        JobLock lock;
        // Every parked chip, done or not, returns to the live list.
        for_each_chip_in_use([&](int qspi, int cs) {
            if (priv.aaau32FailArrayCopy[qspi][cs][0] != 0) {
                std::memcpy(priv.aaau32FailArray[qspi][cs], priv.aaau32FailArrayCopy[qspi][cs],
                            sizeof(priv.aaau32FailArray[qspi][cs]));
            }
        });
    }
    veko_qspi_channel_switch(0, 1);
    // Limits and marks go to the chips still in the copy list, which is cleared only afterwards.
    axi_dag_cfg_job(cyc.s32Items, cyc.au32MaxFail);
    std::memset(priv.aaau32FailArrayCopy, 0, sizeof(priv.aaau32FailArrayCopy));
    bool reset = false;
    // Only the first load since start (s32DagCnt was 0) writes the count file. It resets each
    // channel that had chips loaded and any done bit, emptying its live list. With no reset, the
    // count file is removed again.
    if (priv.s32DagCnt++ == 0) {
        veko_cfg_write_dag_cnt();
        for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi) {
            if (cyc.au32ChannelMask[qspi] == 0 || cyc.au32Status[qspi] == 0) continue;
            veko_qspi_reset_one(qspi);
            JobLock lock;
            std::memset(priv.aaau32FailArray[qspi], 0, sizeof(priv.aaau32FailArray[qspi]));
            reset = true;
        }
        if (!reset) std::remove(VEKO_DAG_CNT_FILE);
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_finish_send_dag exit\n");
    return reset;
}

void write_seed_file() {
    // Saves g_au8BackupSeed for axi_dag_get_seed; a failed open or short write gives the same log
    // line.
    FilePtr fp(std::fopen(VEKO_SEED_FILE, "wb+"));
    if (!fp || std::fwrite(g_au8BackupSeed, 1, VEKO_HASH_LEN, fp.get()) != VEKO_HASH_LEN) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open /tmp/seed.txt failed\n");
    }
}

void hand_over() {
    // Interrupts stay off while board info and the nonce are sent; then the seed is saved and jobs
    // are allowed.
    set_interrupts(0);
    veko_qspi_cfg_board_info();
    veko_qspi_send_nonce();
    set_interrupts(1);
    write_seed_file();
    allow_jobs();
    veko_compute_jobs_ready();
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "dag handed over, run state %d\n",
                    static_cast<int>(g_stAxiPriv.s32RunState));
    // Chips axi_dag_check_vmc dropped for too many bad arrays are logged as a bit mask.
    if (const uint64_t dropped = g_stAxiPriv.u64VmcOverFlow & VEKO_VMC_CHIP_BITS) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "chips over their bad-array limits: 0x%llx\n",
                        static_cast<unsigned long long>(dropped));
    }
}

// One cycle after the wake-up, under the lock. Returns false when a seed change ended the load.
bool run_cycle(bool& channelsReset) {
    AXI_PRIV_S& priv = g_stAxiPriv;
    DagCycle cyc;
    set_run_state(4);
    // A snapshot, since the receive thread may replace g_stWorkPack during the cycle.
    cyc.stPack = current_pack();
    for (auto& row : g_stDagState.aas32ChipDagState)
        for (auto& state : row) state = DAG_CHIP_NONE;
    veko_compute_clear_answered();
    // A zero seed or disabled PL loading ends the cycle with nothing loaded and the compute mutex
    // released.
    if (seed_is_zero(cyc.stPack.au8Seed) || g_stCfgParam.enablePlDag != 1) return true;
    prepare_vmc();
    // The copy list starts empty, so only chips chosen below get loaded.
    std::memset(priv.aaau32FailArrayCopy, 0, sizeof(priv.aaau32FailArrayCopy));
    if (epoch_of_seed(cyc) != 0) return true;
    // Drops chips whose bad arrays leave too few for this DAG, before any chip is chosen for
    // loading.
    axi_dag_check_vmc(cyc.s32Items, cyc.au32MaxFail);
    // A new seed or cycle loading reloads every chip. The same seed reloads only channels whose
    // chips lost their load marks.
    if (std::memcmp(cyc.stPack.au8Seed, g_au8BackupSeed, VEKO_HASH_LEN) != 0 ||
        g_stCfgParam.enableCycleDag == 1) {
        transfer_all();
        cyc.bFull = true;
        cyc.s32Reported = 1;
        std::memcpy(g_au8BackupSeed, cyc.stPack.au8Seed, VEKO_HASH_LEN);
    } else {
        axi_dag_chip_fail(&cyc.s32Reported);
    }
    // Chips left on the live list already hold this DAG and may take jobs during the load.
    if (axi_dag_check_fail_array_empty(0) == 0) enable_int_for_send_job();
    // An empty copy list means there is nothing to load.
    if (axi_dag_check_fail_array_empty(1) != 0) return true;
    // The first pass builds the light cache; a full transfer with the full DAG takes a second.
    const int passes = cyc.bFull && g_stCfgParam.enableFullDag == 1 ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
        PassEnd end = load_pass(cyc, cyc.bFull && pass == 0, pass == 0);
        if (end == PassEnd::SeedChanged) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                            "&&&&&&& seed changed while transferring dag, reset all master and slave\n");
            // A seed change resets every master and slave; returning false keeps the compute mutex
            // held by dag_thread.
            axi_qspi_master_reset_all();
            veko_qspi_reset_all();
            return false;
        }
        if (end == PassEnd::Failed) {
            // No light cache: nothing was sent, so no chip may get limits or load marks.
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "no light cache for epoch %d, dag load abandoned\n",
                            cyc.s32Epoch);
            std::memset(priv.aaau32FailArrayCopy, 0, sizeof(priv.aaau32FailArrayCopy));
            return true;
        }
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "Cal DAG process: %d%%,  Now: %d,  All: %d\r\n", 100,
                        cyc.s32Items, cyc.s32Items);
    }
    if (cyc.s32Reported != 0) {
        g_stDagState.f32DagProgress = 100.0f;
        g_stDagState.s32DagWebState = 2;
        axi_led_set(1, 0);
    }
    // dag_thread turns this result into g_forgetJobSeed before the next wait.
    channelsReset = finish_send_dag(cyc);
    hand_over();
    return true;
}

void* dag_thread(void*) {
    // The thread can be cancelled anywhere, except where JobLock disables cancellation around the
    // job mutex.
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
    bool locked = false;
    bool channelsReset = false;
    for (;;) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_thread_handler: wait g_stDagComputeMutex1\n");
        // After a seed change the mutex was never released, so it is not locked a second time.
        if (!locked) pthread_mutex_lock(&g_stDagComputeMutex);
        // Set under the compute mutex; axi_dag_process reads it on the next package and clears
        // g_au8BackupJobSeed.
        if (channelsReset) g_forgetJobSeed = true;
        channelsReset = false;
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_thread_handler: wait g_stDagComputeMutex2\n");
        while (g_u32DagWake == 0) pthread_cond_wait(&g_stDagSeedConditionCond, &g_stDagComputeMutex);
        // One cycle serves every package handed over since the last one.
        g_u32DagWake = 0;
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_add_thread_handler: wait g_stDagComputeMutex3\n");
        // False (seed changed mid-load) leaves the mutex locked into the next loop.
        locked = !run_cycle(channelsReset);
        if (!locked) pthread_mutex_unlock(&g_stDagComputeMutex);
    }
    return nullptr;
}

}  // namespace

int axi_dag_arrays_needed(int items) {
    // Ceiling division: e.g. 10 items with DAG_ARRAY_ITEMS of 4 need 3 arrays; zero or negative
    // items need none.
    return items <= 0 ? 0 : (items + DAG_ARRAY_ITEMS - 1) / DAG_ARRAY_ITEMS;
}

uint32_t axi_dag_items_per_array(int items, uint32_t maxFail) {
    // 0 when no array would be left or items are negative. Otherwise one more than the floor
    // share, e.g. 1000 items over 8 usable arrays give 126.
    if (maxFail >= QSPI_ARRAY_NUM || items < 0) return 0;
    return static_cast<uint32_t>(items) / (QSPI_ARRAY_NUM - maxFail) + 1;
}

void axi_dag_check_vmc(int items, uint32_t maxFail[AXI_QSPI_NUM]) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_check_vmc enter\n");
    AXI_PRIV_S& priv = g_stAxiPriv;
    int arrays = axi_dag_arrays_needed(items);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "array need=%d, s32DagPacketLen=%d\n", arrays, items);
    JobLock lock;
    for_each_chip_in_use([&](int qspi, int cs) {
        if (priv.aaau32FailArray[qspi][cs][0] == 0) return;
        uint32_t failed = priv.aau32FailArrayLen[qspi][cs];
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d, fail array=%d\n", qspi, cs,
                        static_cast<int>(failed));
        // A chip is over when its bad arrays exceed QSPI_ARRAY_NUM minus the arrays needed. It
        // gets bit qspi*4+cs in u64VmcOverFlow (qspi 2, cs 1 give bit 9) and loses its working
        // flag.
        if (static_cast<int64_t>(failed) > QSPI_ARRAY_NUM - arrays) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d, fail array=%d, dag=%d, exceed\n", qspi,
                            cs, static_cast<int>(failed), arrays);
            priv.u64VmcOverFlow |= 1ull << (qspi * 4 + cs);
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "u64VmcOverFlow0=%llx\n",
                            static_cast<unsigned long long>(priv.u64VmcOverFlow));
            priv.aaau32FailArray[qspi][cs][0] = 0;
        } else {
            // Keeps the largest count seen; run_cycle passes a DagCycle array that starts at zero.
            maxFail[qspi] = std::max(maxFail[qspi], failed);
        }
    });
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_check_vmc exit\n");
}

int axi_dag_check_fail_array_empty(int which) {
    AXI_PRIV_S& priv = g_stAxiPriv;
    // which 1 tests the copy list and any other value the live list; with 0, each live chip is
    // also marked not done.
    const FailList& list = which == 1 ? priv.aaau32FailArrayCopy : priv.aaau32FailArray;
    int empty = 1;
    for_each_chip_in_use([&](int qspi, int cs) {
        if (list[qspi][cs][0] == 0) return;
        empty = 0;
        if (which == 0) g_stDagState.aas32ChipDagState[qspi][cs] = DAG_CHIP_NO_DONE;
    });
    return empty;
}

namespace {

// 0 when the chip answers with an engine identity, -1 when it is gone.
int chip_identity(int qspi, int cs, uint32_t* lastId) {
    // Reads each engine's identity register in turn until one matches; lastId holds the value read
    // last.
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        veko_qspi_single_rd(qspi, cs, qspi_unit_reg(QSPI_UNIT_BASE, pe, 0), lastId);
        if (*lastId == kPeIdentity[static_cast<size_t>(pe)]) return 0;
    }
    return -1;
}

// True as soon as one engine unit holds both marks that write_marks stores after a load.
bool chip_has_marks(int qspi, int cs) {
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        for (int unit = 0; unit < QSPI_UNIT_NUM; ++unit) {
            uint32_t mark1 = 0;
            uint32_t mark2 = 0;
            veko_qspi_single_rd(qspi, cs, qspi_unit_reg(DAG_LOAD_MARK1, pe, unit), &mark1);
            veko_qspi_single_rd(qspi, cs, qspi_unit_reg(DAG_LOAD_MARK2, pe, unit), &mark2);
            if (mark1 == DAG_LOAD_MARK && mark2 == DAG_LOAD_MARK) return true;
        }
    }
    return false;
}

// Checks the listed chips of one channel; true when the channel must be reloaded.
bool check_channel(int qspi, int csFirst, int csEnd) {
    AXI_PRIV_S& priv = g_stAxiPriv;
    bool reload = false;
    // Stops at the first chip without marks: the whole channel reloads, so later chips are not
    // checked.
    for (int cs = csFirst; cs < csEnd && !reload; ++cs) {
        if (priv.aaau32FailArray[qspi][cs][0] == 0) continue;
        // Checks run at QSPI_DIV_2M5, and QSPI_DIV_10M is restored at the end.
        axi_qspi_set_freq(qspi, QSPI_DIV_2M5);
        uint32_t id = 0;
        // A chip that gives no identity is dropped from the live list and aborted, and does not
        // force a reload.
        if (chip_identity(qspi, cs, &id) != 0) {
            {
                JobLock lock;
                std::memset(priv.aaau32FailArray[qspi][cs], 0, sizeof(priv.aaau32FailArray[qspi][cs]));
            }
            axi_qspi_abort_chip(qspi, cs);
            continue;
        }
        if (!chip_has_marks(qspi, cs)) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "id_fail qspi=%d, cs=%d, chip_id=0x%x, TryNumRstFlag=%d\n",
                            qspi, cs, id, 1);
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "id_fail qspi=%d, cs=%d, must send dag\n", qspi, cs);
            reload = true;
        }
    }
    axi_qspi_set_freq(qspi, QSPI_DIV_10M);
    return reload;
}

}  // namespace

int axi_dag_chip_fail(int* reported) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_chip_fail enter\n");
    AXI_PRIV_S& priv = g_stAxiPriv;
    // In single-chip mode only the selected chip is checked. A reload parks its channel's live
    // list and empties the whole live list.
    if (veko_single_chip_run()) {
        int qspi = priv.s32QspiSel;
        int cs = priv.s32CsSel;
        if (axi_chip_in_board(qspi, cs) && check_channel(qspi, cs, cs + 1)) {
            JobLock lock;
            std::memcpy(priv.aaau32FailArrayCopy[qspi], priv.aaau32FailArray[qspi],
                        sizeof(priv.aaau32FailArray[qspi]));
            std::memset(priv.aaau32FailArray, 0, sizeof(priv.aaau32FailArray));
        }
    } else {
        // Otherwise each used channel is checked over its used chips, and a channel that needs a
        // reload is parked whole.
        for (int qspi = 0; qspi < priv.s32QspiUsed && qspi < AXI_QSPI_NUM; ++qspi) {
            if (check_channel(qspi, 0, std::min(priv.s32CsUsed, AXI_CS_NUM))) {
                JobLock lock;
                std::memcpy(priv.aaau32FailArrayCopy[qspi], priv.aaau32FailArray[qspi],
                            sizeof(priv.aaau32FailArray[qspi]));
                std::memset(priv.aaau32FailArray[qspi], 0, sizeof(priv.aaau32FailArray[qspi]));
            }
        }
    }
    bool anyLive = false;
    for_each_chip_in_use(
        [&](int qspi, int cs) { anyLive = anyLive || priv.aaau32FailArray[qspi][cs][0] != 0; });
    // Some chip still works, so this load is not reported.
    if (anyLive) {
        *reported = 0;
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_chip_fail exit2\n");
        return 0;
    }
    // No chip left working, parked or dropped: the fresh-start files are removed and the load is
    // reported.
    for (const char* file : kFilesOfFreshStart) std::remove(file);
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "there is no chip left to send job\n");
    *reported = 1;
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_chip_fail exit1\n");
    return 1;
}

void axi_dag_limit_cfg(int qspi, int cs, uint32_t indexLimit, uint32_t memLimit) {
    // Writes both limits to every engine unit of the chip, reading each back only for the log; a
    // mismatch is not retried.
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        for (int unit = 0; unit < QSPI_UNIT_NUM; ++unit) {
            uint32_t back = 0;
            veko_qspi_single_wr(qspi, cs, qspi_unit_reg(DAG_INDEX_LIMIT, pe, unit), indexLimit);
            veko_qspi_single_rd(qspi, cs, qspi_unit_reg(DAG_INDEX_LIMIT, pe, unit), &back);
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                            "qspi=%d, cs=%d, i=%d, j=%d, indexLimitWr=0x%x, indexLimitRd=0x%x\n", qspi, cs,
                            pe, unit, indexLimit, back);
            veko_qspi_single_wr(qspi, cs, qspi_unit_reg(DAG_MEM_LIMIT, pe, unit), memLimit);
            veko_qspi_single_rd(qspi, cs, qspi_unit_reg(DAG_MEM_LIMIT, pe, unit), &back);
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                            "qspi=%d, cs=%d, i=%d, j=%d, memLimitWr=0x%x, memLimitRd=0x%x\n", qspi, cs, pe,
                            unit, memLimit, back);
        }
    }
}

namespace {

void write_marks(int qspi, int cs) {
    // Writes both load marks to every engine unit for chip_has_marks to find later; read-back
    // mismatches are only logged.
    for (int pe = 0; pe < QSPI_PE_NUM; ++pe) {
        for (int unit = 0; unit < QSPI_UNIT_NUM; ++unit) {
            uint32_t back = 0;
            veko_qspi_single_wr(qspi, cs, qspi_unit_reg(DAG_LOAD_MARK1, pe, unit), DAG_LOAD_MARK);
            veko_qspi_single_rd(qspi, cs, qspi_unit_reg(DAG_LOAD_MARK1, pe, unit), &back);
            if (back != DAG_LOAD_MARK) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "trynum1 qspi=%d, cs=%d, i=%d, x=%d cmp failed \n",
                                qspi, cs, pe, unit);
            }
            veko_qspi_single_wr(qspi, cs, qspi_unit_reg(DAG_LOAD_MARK2, pe, unit), DAG_LOAD_MARK);
            veko_qspi_single_rd(qspi, cs, qspi_unit_reg(DAG_LOAD_MARK2, pe, unit), &back);
            if (back != DAG_LOAD_MARK) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "trynum2 qspi=%d, cs=%d, i=%d, x=%d cmp failed \n",
                                qspi, cs, pe, unit);
            }
            std::array<uint32_t, 8> status{};
            veko_qspi_sequence_rd(qspi, cs, qspi_unit_reg(DAG_UNIT_STATUS, pe, unit), status.data(),
                                  static_cast<int>(status.size()), 0);
        }
    }
}

}  // namespace

void axi_dag_cfg_job(int items, const uint32_t maxFail[AXI_QSPI_NUM]) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_cfg_job enter\n");
    AXI_PRIV_S& priv = g_stAxiPriv;
    for_each_chip_in_use([&](int qspi, int cs) {
        // Only chips parked in the copy list, those just loaded, are configured.
        if (priv.aaau32FailArrayCopy[qspi][cs][0] == 0) return;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "frame read qspi=%d, cs=%d, addr =0x%x\n", qspi, cs, 0u);
        std::array<uint32_t, 32> frame{};
        JobLock lock;  // a read that times out drops the chip
        // A chip whose frame read fails gets neither limits nor marks.
        if (veko_qspi_frame_rd(qspi, cs, 0, frame.data(), static_cast<int>(frame.size())) != 0) return;
        // Board version 0 takes a single limit, the item count, at DAG_LIMIT_ADDR_V0, and gets no
        // marks.
        if (g_stCfgParam.boardVer == 0) {
            uint32_t back = 0;
            veko_qspi_single_wr(qspi, cs, DAG_LIMIT_ADDR_V0, static_cast<uint32_t>(items));
            veko_qspi_single_rd(qspi, cs, DAG_LIMIT_ADDR_V0, &back);
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d, cs=%d, limitAddrWr=0x%x,  limitAddrRd=0x%x\n",
                            qspi, cs, static_cast<uint32_t>(items), back);
            return;
        }
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0,
                        "&&&&&&&&&&&&& s32QspiId:%d, g_stAxiPriv.aau32FailArrayLen:%d\n", qspi,
                        static_cast<int>(maxFail[qspi]));
        axi_dag_limit_cfg(qspi, cs, static_cast<uint32_t>(items),
                          axi_dag_items_per_array(items, maxFail[qspi]));
        write_marks(qspi, cs);
    });
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_cfg_job exit\n");
}

int axi_dag_init() {
    AXI_PRIV_S& priv = g_stAxiPriv;
    int fd = seam_open(SEAM_DEV_DAGK, O_RDWR);
    if (fd < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open dagk device failed\n");
        return -1;
    }
    // The shared mapping is where prepare_light_cache builds the epoch context that the logic
    // reads.
    void* addr = seam_mmap(DAGK_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED || addr == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "mmap dag area failed\n");
        seam_close(fd);
        return -1;
    }
    priv.s32DagFd = fd;
    priv.pvDagAddr = addr;
    // The whole area is zeroed before the loader thread starts.
    std::memset(addr, 0, DAGK_AREA_SIZE);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "mmap dag addr = %p\n", addr);
    int err = pthread_create(&g_stThreadDag, nullptr, dag_thread, &g_stWorkPack);
    if (err != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "server thread_create Failed:%s\n", std::strerror(err));
        return 0;
    }
    pthread_detach(g_stThreadDag);
    return 0;
}

void* axi_dag_get_addr() {
    return g_stAxiPriv.pvDagAddr;
}

int axi_dag_get_seed() {
    // Restores g_au8BackupSeed after a restart, so a package with the same seed gets a chip check
    // instead of a full transfer.
    FilePtr fp(std::fopen(VEKO_SEED_FILE, "rb"));
    if (!fp) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open /tmp/seed.txt failed\n");
        return -1;
    }
    // Up to 64 bytes are read; only the first VEKO_HASH_LEN are kept.
    std::array<uint8_t, 64> buf{};
    const size_t n = std::fread(buf.data(), 1, buf.size(), fp.get());
    if (n < VEKO_HASH_LEN) {
        // A cut-off file is no seed: the first package then loads its DAG in full.
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "/tmp/seed.txt has %zu bytes, less than a seed\n", n);
        return -1;
    }
    std::memcpy(g_au8BackupSeed, buf.data(), VEKO_HASH_LEN);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "seed read &&&&&&&&&:");
    for (size_t i = 0; i < VEKO_HASH_LEN; ++i)
        hwkit_log_print(HWKIT_LOG_INFO, 1, 0, "0x%x ", g_au8BackupSeed[i]);
    hwkit_log_print(HWKIT_LOG_INFO, 1, 0, "\n");
    return 0;
}

int axi_dag_process(WORK_PACK_S* pack) {
    // A seed equal to the last one handed over returns at once, sending the job directly when
    // quick jobs are on and the chips are ready. Any other seed is handed to the DAG thread.
    if (pack == nullptr) return -1;
    // Room for two leading characters, two hex digits per seed byte and the terminator.
    char seed[2 + 2 * VEKO_HASH_LEN + 1] = {};
    veko_misc_hex_buffer_to_str(seed, pack->au8Seed, VEKO_HASH_LEN, 1);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "axi_dag_process seed:%s\n", seed);
    // After a load that reset channels the remembered seed is cleared, so this package wakes the
    // thread even with the same seed.
    if (g_forgetJobSeed.exchange(false)) std::memset(g_au8BackupJobSeed, 0, sizeof(g_au8BackupJobSeed));
    if (std::memcmp(pack->au8Seed, g_au8BackupJobSeed, VEKO_HASH_LEN) == 0 &&
        g_stCfgParam.enableCycleDag != 1) {
        if (g_stCfgParam.enableQuickJob == 1 && g_stAxiPriv.s32RunState == VEKO_RUN_STATE_READY) {
            axi_compute_send_job(pack);
        }
        return 0;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "dag seed compare mutex lock1\n");
    // Blocks while a cycle runs, since dag_thread holds this mutex throughout one.
    pthread_mutex_lock(&g_stDagComputeMutex);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "dag seed compare mutex lock2\n");
    std::memcpy(g_au8BackupJobSeed, pack->au8Seed, VEKO_HASH_LEN);
    {
        JobLock lock;  // the poll thread reads and sets the given-up chips under it
        // Chips given up by the poll thread are forgotten for the new seed.
        std::memset(g_u32failchip, 0, sizeof(g_u32failchip));
    }
    // A counter, not a flag; the thread takes all pending hand-overs at once and zeroes it.
    ++g_u32DagWake;
    pthread_mutex_unlock(&g_stDagComputeMutex);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "dag seed compare mutex unlock\n");
    // The thread re-checks the count under the mutex, so signalling after the unlock loses no
    // wake-up.
    pthread_cond_signal(&g_stDagSeedConditionCond);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "dag seed compare mutex unlock1\n");
    return 0;
}
