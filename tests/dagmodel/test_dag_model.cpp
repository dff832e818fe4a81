// The board model's DAG memory and the logic's DAG generator, driven the way the daemon
// drives them: the epoch context written into /dev/dagk's image, the cache flush, the
// generator's registers, progress, finish bit and chip status words, which chips are in a
// state to take the data, and what the chips hold afterwards (dataset, limits, load
// marks) across resets.
#include "chip_setup.h"
#include "hwdir_fixture.h"
#include "model_clock.h"

#include "axi_driver.h"
#include "axi_regs.h"
#include "ethash.h"
#include "model_board.h"
#include "model_chip.h"
#include "model_dag.h"
#include "model_driver.h"
#include "model_hw.h"
#include "model_regs.h"
#include "model_state.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

using namespace hwmodel;

namespace {

constexpr uint32_t PER_ARRAY = 22000;  // items per array the daemon would give
constexpr uint32_t DAG_LEN = PER_ARRAY * 32 - 32;

uint32_t chan_reg(uint32_t qspi, uint32_t off) { return qspi * AXI_QSPI_BLOCK_SIZE + off; }

class DagModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_hw.path().empty());
        ASSERT_EQ(model_create(m_hw.path()), 0);
        ASSERT_EQ(m_map.open(m_hw.path()), 0);
        const std::string image = m_hw.path() + "/" + MODEL_DAGK_FILE;
        m_fd = UniqueFd(::open(image.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_GE(m_fd.get(), 0);
        void* pv = ::mmap(nullptr, DAGK_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd.get(), 0);
        ASSERT_NE(pv, MAP_FAILED);
        m_area = static_cast<uint8_t*>(pv);
        for (int q = 0; q < AXI_QSPI_NUM; ++q)
            for (int cs = 0; cs < AXI_CS_NUM; ++cs) bring_up(q, cs);
    }
    void TearDown() override {
        if (m_area != nullptr) ::munmap(m_area, DAGK_AREA_SIZE);
    }

    ModelState* s() { return m_map.state(); }
    void write(uint32_t offset, uint32_t value) {
        ModelLock lock(s());
        model_reg_write(s(), offset, value);
    }
    uint32_t read(uint32_t offset) {
        ModelLock lock(s());
        return model_reg_read(s(), offset);
    }
    int flush() {
        ModelLock lock(s());
        return model_dagk_ioctl(s(), DAGK_IOC_FLUSH_CACHE, nullptr);
    }
    void set_rate(uint32_t rate) {
        ModelLock lock(s());
        s()->stBoard.u32DagRate = rate;
    }
    // The daemon's bring-up of chip (qspi, cs), with the steps given.
    void bring_up(int qspi, int cs, chipsetup::BringUp steps = {}) {
        chipsetup::chip_bring_up([&](uint32_t addr, uint32_t value) { write_chip(qspi, cs, addr, value); }, steps);
    }
    void write_chip(int qspi, int cs, uint32_t addr, uint32_t value) {
        ModelLock lock(s());
        model_chip_write(s(), chip_index(qspi, cs), addr, value);
    }
    void slave_reset(int qspi) {
        ModelLock lock(s());
        for (int level : {1, 0, 1}) model_gpio_write(s(), GPIO_CHIP_RESET_FIRST + qspi, level);
    }

    // Hands chips to the logic (channel -> chip-select mask), tells it the lengths and
    // pulses the start bit, as the daemon's load pass does.
    // A channel in heldInReset keeps its master in reset.
    void start(const std::vector<std::pair<uint32_t, uint32_t>>& masks, uint32_t items, uint32_t cacheItems,
               const std::vector<uint32_t>& heldInReset = {}) {
        for (uint32_t q = 0; q < AXI_QSPI_NUM; ++q) {
            const bool held = std::find(heldInReset.begin(), heldInReset.end(), q) != heldInReset.end();
            write(chan_reg(q, AXI_REG_QSPI_CTRL), held ? 0 : 2);  // master enabled
            write(chan_reg(q, AXI_REG_QSPI_CH_EN), 0);
            write(chan_reg(q, AXI_REG_QSPI_CS_EN), 0);
        }
        for (const auto& [q, mask] : masks) {
            write(chan_reg(q, AXI_REG_QSPI_DAG_LEN), DAG_LEN);
            write(chan_reg(q, AXI_REG_QSPI_CH_EN), 1);
            write(chan_reg(q, AXI_REG_QSPI_CS_EN), mask);
        }
        write(AXI_REG_DAG_ITEM_NUM, items);
        write(AXI_REG_DAG_CACHE_NUM, cacheItems);
        write(AXI_REG_DAG_CFG, 0x19000040);
        write(AXI_REG_GLOBAL_CTRL, 0x3);
        write(AXI_REG_GLOBAL_CTRL, 0x1);
    }
    // Polls the finish bit for up to 10 s.
    bool wait_finish() {
        for (int n = 0; n < 1000; ++n) {
            if ((read(AXI_REG_DAG_GPIO_IN) & DAG_GPIO_FINISHED) != 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ChipDag chip_dag(int qspi, int cs) {
        ModelLock lock(s());
        return s()->astChips[static_cast<size_t>(chip_index(qspi, cs))].stDag;
    }
    const ethash_epoch_context* context(int epoch, const char* currency) {
        return create_epoch_context(epoch, currency, m_area, DAGK_AREA_SIZE, nullptr);
    }

    TempHwdir m_hw;
    ModelMap m_map;
    UniqueFd m_fd;
    uint8_t* m_area = nullptr;
};

// A correct light cache reaches exactly the chips handed to the logic, with the item
// counts the registers gave; progress counts items twice and ends with the finish bit
// and the chip status words.
TEST_F(DagModel, GeneratesIntoTheEnabledChipsOnly) {
    const ethash_epoch_context* ctx = context(1, "ETH");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(flush(), 0);
    const auto n = static_cast<uint32_t>(ctx->full_dataset_num_items);
    const auto c = static_cast<uint32_t>(ctx->light_cache_num_items);

    set_rate(1000);  // slow: the run is still going when looked at, a second of the model's time in
    {
        const modelclock::Hold held;
        start({{0, 0xF}, {5, 0x5}}, n, c);
        modelclock::advance(1000);
        EXPECT_EQ(read(AXI_REG_DAG_PROGRESS), 2000u) << "items done times two";
        EXPECT_EQ(read(AXI_REG_DAG_GPIO_IN) & DAG_GPIO_FINISHED, 0u);
        EXPECT_EQ(chip_dag(0, 0).u32Held, 0u);
    }

    set_rate(BOARD_DEFAULT_DAG_RATE * 100);
    start({{0, 0xF}, {5, 0x5}}, n, c);
    ASSERT_TRUE(wait_finish());
    EXPECT_EQ(read(AXI_REG_DAG_PROGRESS), n * 2);
    EXPECT_EQ(read(chan_reg(0, AXI_REG_QSPI_CHIP_STATUS30)), 0xFu);
    EXPECT_EQ(read(chan_reg(5, AXI_REG_QSPI_CHIP_STATUS30)), 0x5u);
    EXPECT_EQ(read(chan_reg(1, AXI_REG_QSPI_CHIP_STATUS30)), 0u);

    const ChipDag got = chip_dag(5, 2);
    EXPECT_EQ(got.u32Held, 1u);
    EXPECT_EQ(got.s32Epoch, 1);
    EXPECT_EQ(got.u32Items, n);
    EXPECT_EQ(got.u32CacheItems, c);
    EXPECT_EQ(got.u32PerArray, PER_ARRAY);
    EXPECT_EQ(got.u32Matches, 1u);
    EXPECT_EQ(chip_dag(5, 1).u32Held, 0u);
    EXPECT_EQ(chip_dag(1, 0).u32Held, 0u);

    // The daemon's short first pass: the chips hold only what the logic was told.
    start({{0, 0x1}}, 10000, c);
    ASSERT_TRUE(wait_finish());
    EXPECT_EQ(chip_dag(0, 0).u32Items, 10000u);
    EXPECT_EQ(chip_dag(5, 2).u32Items, n);  // not in this run: keeps its dataset
}

// The logic sees the light cache as it stood at the last flush: a wrong item, a cache
// whose item count disagrees with the logic's registers, a missing flush, or a header
// that does not fit the area all leave the chips with a dataset that is not the epoch's.
TEST_F(DagModel, DatasetMatchesOnlyTheFlushedRightLightCache) {
    set_rate(BOARD_DEFAULT_DAG_RATE * 100);
    struct Case {
        const char* name;
        const char* currency;
        bool corrupt;
        int cacheDelta;  // DAG_CACHE_NUM minus the header's count
        int seedEpoch;   // -1: the dataset is not the epoch's
    };
    const Case cases[] = {
        {"ETH cache", "ETH", false, 0, 1},
        {"ETC cache (doubled seed epoch)", "ETC", false, 0, 2},
        {"one item corrupted before the flush", "ETH", true, 0, -1},
        {"logic told a shorter cache", "ETH", false, -1, -1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const ethash_epoch_context* ctx = context(1, k.currency);
        ASSERT_NE(ctx, nullptr);
        const auto c = static_cast<uint32_t>(ctx->light_cache_num_items);
        if (k.corrupt) m_area[ethash::context_header_size + 1000 * 64 + 7] ^= 0x40;
        ASSERT_EQ(flush(), 0);
        start({{2, 0x3}}, 20000, c + static_cast<uint32_t>(k.cacheDelta));
        ASSERT_TRUE(wait_finish());
        const ChipDag got = chip_dag(2, 1);
        EXPECT_EQ(got.u32Held, 1u);
        EXPECT_EQ(got.s32Epoch, 1);
        EXPECT_EQ(got.u32Matches, k.seedEpoch >= 0 ? 1u : 0u);
        EXPECT_EQ(got.s32SeedEpoch, k.seedEpoch);
    }

    // Epoch 2 written but not flushed: the chips get epoch 1's (last flushed) dataset.
    ASSERT_NE(context(1, "ETH"), nullptr);
    ASSERT_EQ(flush(), 0);
    const ethash_epoch_context* ctx2 = context(2, "ETH");
    ASSERT_NE(ctx2, nullptr);
    start({{2, 0x1}}, 20000, static_cast<uint32_t>(ctx2->light_cache_num_items));
    ASSERT_TRUE(wait_finish());
    EXPECT_EQ(chip_dag(2, 0).s32Epoch, 1);
    EXPECT_EQ(chip_dag(2, 0).u32Matches, 0u);

    // A header whose light cache would run past the area: no light cache at all.
    std::memset(m_area, 0, ethash::context_header_size);
    const int32_t header[2] = {640, 0x7FFFFFF0};
    std::memcpy(m_area, header, sizeof(header));
    ASSERT_EQ(flush(), 0);
    start({{2, 0x1}}, 20000, 0x7FFFFFF0);
    ASSERT_TRUE(wait_finish());
    EXPECT_EQ(chip_dag(2, 0).s32Epoch, -1);
    EXPECT_EQ(chip_dag(2, 0).u32Matches, 0u);
    CJsonPtr st = model_status(m_hw.path());
    ASSERT_TRUE(st);
    EXPECT_EQ(json_num(st.get(), "dag", "flushed", "valid"), 0);
}

// A chip takes DAG data only with its PLL locked, its output enabled, its DRAM controller
// started and its refresh running, from the start of the run to its end: any other chip
// handed to the logic stays clear in CHIP_STATUS30 and holds no dataset, and the status
// says why.
TEST_F(DagModel, ChipsNotReadyToStoreTakeNoData) {
    const ethash_epoch_context* ctx = context(1, "ETH");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(flush(), 0);
    const auto c = static_cast<uint32_t>(ctx->light_cache_num_items);
    struct Case {
        const char* name;
        chipsetup::BringUp steps;
        const char* refusal;  // "": takes the data
    };
    const Case cases[] = {
        {"brought up", {}, ""},
        {"divider without the update pulse", {false, true, true, true}, "pll unlocked"},
        {"output left disabled", {true, false, true, true}, "output disabled"},
        {"controller not started", {true, true, true, false}, "controller stopped"},
        {"refresh off", {true, true, false, true}, "refresh off"},
    };
    slave_reset(9);
    slave_reset(10);
    std::array<uint32_t, 2> taking{};
    for (size_t k = 0; k < std::size(cases); ++k) {
        bring_up(9 + static_cast<int>(k) / AXI_CS_NUM, static_cast<int>(k) % AXI_CS_NUM, cases[k].steps);
        if (cases[k].refusal[0] == '\0') taking[k / AXI_CS_NUM] |= 1U << (k % AXI_CS_NUM);
    }
    set_rate(BOARD_DEFAULT_DAG_RATE * 100);
    start({{9, 0xF}, {10, 0x1}}, 20000, c);
    ASSERT_TRUE(wait_finish());
    EXPECT_EQ(read(chan_reg(9, AXI_REG_QSPI_CHIP_STATUS30)), taking[0]);
    EXPECT_EQ(read(chan_reg(10, AXI_REG_QSPI_CHIP_STATUS30)), taking[1]);
    CJsonPtr st = model_status(m_hw.path());
    ASSERT_TRUE(st);
    for (size_t k = 0; k < std::size(cases); ++k) {
        SCOPED_TRACE(cases[k].name);
        const bool takes = cases[k].refusal[0] == '\0';
        const cJSON* chip = cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(9 + static_cast<int>(k) / 4, static_cast<int>(k) % 4));
        EXPECT_EQ(json_num(chip, "dag", "held"), takes ? 1 : 0);
        EXPECT_EQ(json_num(chip, "dag", "refused"), takes ? 0 : 1);
        const cJSON* refusal = json_at(chip, "dag", "refusal");
        ASSERT_TRUE(cJSON_IsString(refusal));
        EXPECT_STREQ(refusal->valuestring, cases[k].refusal);
    }

    // Ready at the start, then the refresh of chip 1 stopped and the PLL of chip 2 switched
    // while the data streams: both drop out. The model's clock stands still meanwhile, so the
    // changes land inside the run however slowly this program gets to them.
    set_rate(1000);  // four seconds of the model's time
    modelclock::hold();
    start({{11, 0xF}}, 4000, c);
    modelclock::advance(1000);
    chipsetup::chip_refresh([&](uint32_t a, uint32_t v) { write_chip(11, 1, a, v); }, chipsetup::REFRESH_OFF);
    modelclock::advance(1000);
    write_chip(11, 2, chipsetup::PLL_UPDATE, 1);
    write_chip(11, 2, chipsetup::PLL_UPDATE, 0);
    EXPECT_EQ(read(AXI_REG_DAG_GPIO_IN) & DAG_GPIO_FINISHED, 0u);
    modelclock::release();
    ASSERT_TRUE(wait_finish());
    EXPECT_EQ(read(chan_reg(11, AXI_REG_QSPI_CHIP_STATUS30)), 0x9u);
}

// Data reaches a chip only over a running master and only while neither the chip nor its
// master is reset: the status word of such a channel stays clear, so the daemon sees the
// chips as not loaded.
TEST_F(DagModel, ResetsDuringARunKeepTheDataFromThoseChips) {
    const ethash_epoch_context* ctx = context(1, "ETH");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(flush(), 0);
    const auto c = static_cast<uint32_t>(ctx->light_cache_num_items);
    set_rate(2000);  // two seconds of the model's time, which stands still until the resets are made
    modelclock::hold();
    start({{0, 0xF}, {1, 0xF}, {2, 0xF}, {4, 0xF}}, 4000, c, {4});
    modelclock::advance(500);
    slave_reset(1);
    write(chan_reg(2, AXI_REG_QSPI_CTRL), 0);  // master reset
    write(chan_reg(2, AXI_REG_QSPI_CTRL), 2);
    EXPECT_EQ(read(AXI_REG_DAG_GPIO_IN) & DAG_GPIO_FINISHED, 0u);
    modelclock::release();
    ASSERT_TRUE(wait_finish());
    const uint32_t expected[] = {0xF, 0, 0, 0, 0};  // channels 0..4
    for (uint32_t q = 0; q < 5; ++q) {
        SCOPED_TRACE(q);
        EXPECT_EQ(read(chan_reg(q, AXI_REG_QSPI_CHIP_STATUS30)), expected[q]);
        EXPECT_EQ(chip_dag(static_cast<int>(q), 3).u32Held, expected[q] != 0 ? 1u : 0u);
    }

    // Every master stopped for a moment (GLOBAL_CTRL bit 0): nobody gets the data.
    start({{0, 0xF}}, 4000, c);
    write(AXI_REG_GLOBAL_CTRL, 0x0);
    write(AXI_REG_GLOBAL_CTRL, 0x1);
    ASSERT_TRUE(wait_finish());
    EXPECT_EQ(read(chan_reg(0, AXI_REG_QSPI_CHIP_STATUS30)), 0u);
    EXPECT_EQ(chip_dag(0, 3).u32Held, 0u);
}

// Limits and load marks are chip registers: they read back, show in the status, and a
// slave reset (or clearing the marks) takes them away together with the dataset.
TEST_F(DagModel, LimitsAndMarksLiveInTheChipUntilReset) {
    const ethash_epoch_context* ctx = context(1, "ETH");
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(flush(), 0);
    set_rate(BOARD_DEFAULT_DAG_RATE * 100);
    start({{3, 0x3}}, 20000, static_cast<uint32_t>(ctx->light_cache_num_items));
    ASSERT_TRUE(wait_finish());
    {
        ModelLock lock(s());
        for (int cs : {0, 1})
            for (uint32_t pe = 0; pe < CHIP_PES; ++pe)
                for (uint32_t u = 0; u < CHIP_UNITS; ++u) {
                    const uint32_t base = 0x60023000 + pe * 0x1000000 + u * 0x1000;
                    model_chip_write(s(), chip_index(3, cs), base + 0x50, 21168113);
                    model_chip_write(s(), chip_index(3, cs), base + 0x54, 56600);
                    model_chip_write(s(), chip_index(3, cs), base + 0x70, UNIT_MARK_VALUE);
                    model_chip_write(s(), chip_index(3, cs), base + 0x78, UNIT_MARK_VALUE);
                }
        EXPECT_EQ(model_chip_read(s(), chip_index(3, 0), 0x6B023054), 56600u);
        EXPECT_EQ(model_chip_read(s(), chip_index(3, 0), 0x6B023078), UNIT_MARK_VALUE);
    }
    CJsonPtr st = model_status(m_hw.path());
    ASSERT_TRUE(st);
    const cJSON* chip = cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(3, 1));
    EXPECT_EQ(json_num(chip, "marks"), 48);
    EXPECT_EQ(json_num(chip, "index_limit"), 21168113);
    EXPECT_EQ(json_num(chip, "mem_limit"), 56600);
    EXPECT_EQ(json_num(chip, "dag", "held"), 1);
    EXPECT_EQ(json_num(chip, "dag", "epoch"), 1);
    EXPECT_TRUE(cJSON_IsTrue(json_at(chip, "dag", "matches")));

    ASSERT_EQ(model_clear_dag_marks(m_hw.path(), 3, 1), 0);
    EXPECT_EQ(model_clear_dag_marks(m_hw.path(), 12, 0), -1);
    st = model_status(m_hw.path());
    ASSERT_TRUE(st);
    EXPECT_EQ(json_num(cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(3, 1)), "marks"), 0);
    EXPECT_EQ(json_num(cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(3, 0)), "marks"), 48);

    slave_reset(3);
    st = model_status(m_hw.path());
    ASSERT_TRUE(st);
    for (int cs : {0, 1}) {
        SCOPED_TRACE(cs);
        chip = cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(3, cs));
        EXPECT_EQ(json_num(chip, "marks"), 0);
        EXPECT_EQ(json_num(chip, "mem_limit"), 0);
        EXPECT_EQ(json_num(chip, "dag", "held"), 0);
    }
}

}  // namespace
