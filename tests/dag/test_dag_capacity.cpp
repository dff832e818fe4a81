// Capacity arithmetic of the DAG load and the capacity check over the live fail list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "veko.h"
#include "veko_cfg.h"
#include "veko_dag.h"

namespace {

struct ArraysCase {
    int items;
    int arrays;
};

TEST(DagCapacity, ArraysNeededRoundUp) {
    const ArraysCase cases[] = {
        {0, 0}, {1, 1}, {131072, 1}, {131073, 2}, {21168113, 162}, {8388593, 64}, {384 * 131072, 384},
    };
    for (const auto& c : cases) EXPECT_EQ(axi_dag_arrays_needed(c.items), c.arrays) << c.items;
}

struct PerArrayCase {
    int items;
    uint32_t maxFail;
    uint32_t perArray;
};

TEST(DagCapacity, ItemsPerArrayOverTheGoodArraysOfTheWorstChip) {
    const PerArrayCase cases[] = {
        {21168113, 10, 56600},    // 21168113 / 374 = 56599.2
        {21168113, 0, 55126},     // / 384
        {21168113, 222, 130668},  // / 162: still fits one array
        {8388593, 383, 8388594},  // one good array left
        {21168113, 384, 0},       // nothing left
        {21168113, 500, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(axi_dag_items_per_array(c.items, c.maxFail), c.perArray) << c.items << "/" << c.maxFail;
}

class DagCheckVmc : public ::testing::Test {
protected:
    void SetUp() override {
        g_stAxiPriv = AXI_PRIV_S{};
        g_stAxiPriv.s32QspiNum = g_stAxiPriv.s32QspiUsed = AXI_QSPI_NUM;
        g_stAxiPriv.s32CsNum = g_stAxiPriv.s32CsUsed = AXI_CS_NUM;
    }
    static void chip(int qspi, int cs, uint32_t failed) {
        g_stAxiPriv.aaau32FailArray[qspi][cs][0] = failed == 0 ? QSPI_NO_FAIL_ARRAY : 1;
        g_stAxiPriv.aau32FailArrayLen[qspi][cs] = failed;
    }
};

// 162 arrays for the ETC dataset of working epoch 195: 222 failed arrays still fit, 223 do not.
TEST_F(DagCheckVmc, DropsChipsThatCannotHoldTheDatasetAndKeepsTheWorstCountOfTheOthers) {
    chip(0, 0, 222);
    chip(0, 1, 223);
    chip(0, 2, 5);
    chip(3, 3, 300);
    chip(11, 0, 0);
    uint32_t maxFail[AXI_QSPI_NUM] = {};
    axi_dag_check_vmc(21168113, maxFail);

    EXPECT_NE(g_stAxiPriv.aaau32FailArray[0][0][0], 0u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[0][1][0], 0u);
    EXPECT_NE(g_stAxiPriv.aaau32FailArray[0][2][0], 0u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[3][3][0], 0u);
    EXPECT_NE(g_stAxiPriv.aaau32FailArray[11][0][0], 0u);
    EXPECT_EQ(g_stAxiPriv.u64VmcOverFlow, (1ull << 1) | (1ull << 15));
    EXPECT_EQ(maxFail[0], 222u);
    EXPECT_EQ(maxFail[3], 0u);  // its only chip was dropped
    EXPECT_EQ(maxFail[11], 0u);
}

// A chip with more bad arrays than its list holds is judged by all of them: 250 listed, 128
// kept, and 250 do not leave room for the 162 arrays of the dataset.
TEST_F(DagCheckVmc, ChipsBeyondTheListLimitAreJudgedByTheirWholeCount) {
    g_stCfgParam.boardVer = 1;
    std::string line = "4,1,";
    for (int i = 0; i < 250; ++i) line += std::to_string(i) + ",";
    std::ofstream(VEKO_VMC_FILE) << line << "\n4,2,7,\n";
    ASSERT_EQ(veko_cfg_read_vmc_file(), 0);
    unlink(VEKO_VMC_FILE);
    uint32_t maxFail[AXI_QSPI_NUM] = {};
    axi_dag_check_vmc(21168113, maxFail);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[4][1][0], 0u) << "dropped";
    EXPECT_NE(g_stAxiPriv.aaau32FailArray[4][2][0], 0u);
    EXPECT_EQ(maxFail[4], 1u);
}

TEST_F(DagCheckVmc, SingleChipRunLooksOnlyAtTheSelectedChip) {
    g_stAxiPriv.s32QspiUsed = g_stAxiPriv.s32CsUsed = 1;
    g_stAxiPriv.s32QspiSel = 5;
    g_stAxiPriv.s32CsSel = 2;
    chip(0, 0, 300);
    chip(5, 2, 300);
    uint32_t maxFail[AXI_QSPI_NUM] = {};
    axi_dag_check_vmc(21168113, maxFail);
    EXPECT_NE(g_stAxiPriv.aaau32FailArray[0][0][0], 0u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[5][2][0], 0u);
    EXPECT_EQ(g_stAxiPriv.u64VmcOverFlow, 1ull << 22);

    EXPECT_EQ(axi_dag_check_fail_array_empty(0), 1);  // chip (0, 0) is not in use
}

TEST_F(DagCheckVmc, EmptyListsAndTheStateOfListedChips) {
    EXPECT_EQ(axi_dag_check_fail_array_empty(0), 1);
    EXPECT_EQ(axi_dag_check_fail_array_empty(1), 1);
    g_stAxiPriv.aaau32FailArrayCopy[7][1][0] = QSPI_NO_FAIL_ARRAY;
    EXPECT_EQ(axi_dag_check_fail_array_empty(1), 0);
    EXPECT_EQ(axi_dag_check_fail_array_empty(0), 1);
    chip(2, 3, 0);
    g_stDagState.aas32ChipDagState[2][3] = DAG_CHIP_NONE;
    g_stDagState.aas32ChipDagState[7][1] = DAG_CHIP_NONE;
    EXPECT_EQ(axi_dag_check_fail_array_empty(0), 0);
    EXPECT_EQ(g_stDagState.aas32ChipDagState[2][3], DAG_CHIP_NO_DONE);
    EXPECT_EQ(g_stDagState.aas32ChipDagState[7][1], DAG_CHIP_NONE);  // only in the reload list
}

// The seed kept from the last load: a file shorter than a seed is refused and leaves the
// kept seed as it was.
TEST(DagSeedFile, TheFirst32BytesOrNothing) {
    std::memset(g_au8BackupSeed, 0x11, sizeof(g_au8BackupSeed));
    unlink(VEKO_SEED_FILE);
    EXPECT_EQ(axi_dag_get_seed(), -1);
    std::ofstream(VEKO_SEED_FILE, std::ios::binary) << std::string(31, '\x22');
    EXPECT_EQ(axi_dag_get_seed(), -1);
    EXPECT_EQ(g_au8BackupSeed[0], 0x11);
    std::ofstream(VEKO_SEED_FILE, std::ios::binary) << std::string(32, '\x33') + std::string(32, '\x44');
    EXPECT_EQ(axi_dag_get_seed(), 0);
    EXPECT_EQ(g_au8BackupSeed[0], 0x33);
    EXPECT_EQ(g_au8BackupSeed[31], 0x33);
    unlink(VEKO_SEED_FILE);
}

}  // namespace
