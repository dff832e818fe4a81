// DAG preparation: the DAG thread that loads the epoch's dataset into every working chip
// through the programmable logic, the chip checks after a restart and the per-chip limits.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "axi_driver.h"
#include "veko_qspi.h"
#include "veko_server.h"

constexpr const char* VEKO_SEED_FILE = "/tmp/seed.txt";
constexpr int DAG_ARRAY_ITEMS = 0x20000;     // 128-byte dataset items per array
constexpr int DAG_FIRST_PASS_ITEMS = 10000;  // items of a short load pass
constexpr uint32_t DAG_PL_CFG = 0x19000040;
constexpr uint32_t DAG_LOAD_MARK = 0xFFFFFFFF;
// Unit registers of a DAG load (engine 0, unit 0; qspi_unit_reg gives the others).
constexpr uint32_t DAG_UNIT_STATUS = QSPI_UNIT_BASE + 0x30;
constexpr uint32_t DAG_INDEX_LIMIT = QSPI_UNIT_BASE + 0x50;
constexpr uint32_t DAG_MEM_LIMIT = QSPI_UNIT_BASE + 0x54;
constexpr uint32_t DAG_LOAD_MARK1 = QSPI_UNIT_BASE + 0x70;
constexpr uint32_t DAG_LOAD_MARK2 = QSPI_UNIT_BASE + 0x78;
constexpr uint32_t DAG_LIMIT_ADDR_V0 = 0x60400070;
constexpr int DAG_BOARD_NUM = 3;

// Chip DAG states.
constexpr int DAG_CHIP_NONE = 0;
constexpr int DAG_CHIP_LOADING = 1;
constexpr int DAG_CHIP_NO_DONE = 2;
constexpr int DAG_CHIP_DONE = 3;

// DAG state shown by the status pages; written by the DAG thread, read without a lock.
struct DAG_STATE_S {
    std::atomic<int32_t> aas32ChipDagState[AXI_QSPI_NUM][AXI_CS_NUM] = {};
    std::atomic<int32_t> as32BoardDagState[DAG_BOARD_NUM] = {};
    std::atomic<int32_t> s32DagWebState{0};   // 0 none, 1 loading, 2 done
    std::atomic<float> f32DagProgress{0.0f};  // percent
};

extern DAG_STATE_S g_stDagState;
extern pthread_mutex_t g_stDagComputeMutex;
extern pthread_cond_t g_stDagSeedConditionCond;
extern pthread_mutex_t g_stDagSendMutex;  // share and hashrate counters
extern pthread_t g_stThreadDag;
extern uint8_t g_au8BackupSeed[VEKO_HASH_LEN];
extern uint8_t g_au8BackupJobSeed[VEKO_HASH_LEN];

// Opens and maps /dev/dagk, clears the area and starts the DAG thread. 0, or -1 when the
// device cannot be opened or mapped.
int axi_dag_init();
// Base of the DAG area; null before axi_dag_init.
void* axi_dag_get_addr();
// Loads the seed of the DAG the chips hold from /tmp/seed.txt. 0, or -1 when missing.
int axi_dag_get_seed();
// Called by the pool receive thread for every new work package. 0, or -1 without a package.
int axi_dag_process(WORK_PACK_S* pack);

// Capacity arithmetic: arrays needed by a dataset of items; items per array when the
// channel's worst chip has maxFail failed arrays (0 when no array is left).
int axi_dag_arrays_needed(int items);
uint32_t axi_dag_items_per_array(int items, uint32_t maxFail);
// Capacity check over the live list: drops each chip that cannot hold items (its bit in
// u64VmcOverFlow) and raises maxFail[channel] to the largest count of the kept chips.
void axi_dag_check_vmc(int items, uint32_t maxFail[AXI_QSPI_NUM]);

// Chip check after a restart: 1 when no chip is left running, else 0.
int axi_dag_chip_fail(int* reported);
// Limits and load marks of every chip in the reload list after a load.
void axi_dag_cfg_job(int items, const uint32_t maxFail[AXI_QSPI_NUM]);
void axi_dag_limit_cfg(int qspi, int cs, uint32_t indexLimit, uint32_t memLimit);
// 1 when no chip in use is listed (which 1: reload list, 0: live list), else 0. For the live
// list every listed chip's DAG state becomes 2.
int axi_dag_check_fail_array_empty(int which);
