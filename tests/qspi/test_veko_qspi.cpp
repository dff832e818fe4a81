// veko's hashboard access against the chips of a simulated board: register window,
// transfers and frames, resets, channel switch, link check, chip clocks, DRAM set-up,
// refresh and bad-array remapping. Results are read back from the board model.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "devseam.h"
#include "model.h"
#include "owners.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_qspi.h"
#include "test_support.h"

// A chip-register read at this address that the driver fails once (0: none). The model's
// driver does not fail transfers it accepts; the real one can (a bus time-out).
std::atomic<uint32_t> g_failReadAt{0};

// The device seam's ioctl as this test links it (--wrap of seam_ioctl, see CMakeLists.txt):
// every request goes to the seam except the read armed in g_failReadAt.
extern "C" int __real__Z10seam_ioctlimPv(int fd, unsigned long request, void* arg);
// Copies the request into a local struct to read its address and direction, and leaves arg
// untouched so the real call gets it unchanged. The first load skips that copy whenever nothing is
// armed.
extern "C" int __wrap__Z10seam_ioctlimPv(int fd, unsigned long request, void* arg) {
    if (request == AXI_IOC_QSPI_XFER && arg != nullptr && g_failReadAt.load() != 0) {
        AXI_QSPI_XFER_S x;
        std::memcpy(&x, arg, sizeof(x));
        uint32_t armed = x.u32Addr;
        // Direction 0 is the read the test arms. compare_exchange_strong succeeds only when the
        // armed value equals this transfer's address, and it resets the flag to 0 in the same
        // step, so exactly one matching read fails even if threads race. On a mismatch only the
        // local armed is overwritten.
        if (x.s32Dir == 0 && g_failReadAt.compare_exchange_strong(armed, 0)) {
            // Fails the way a failing ioctl does, with -1 and errno set to EIO, so the driver
            // takes its own error path.
            errno = EIO;
            return -1;
        }
    }
    // Every other request, and every read after the armed one has fired, passes straight through
    // to the seam.
    return __real__Z10seam_ioctlimPv(fd, request, arg);
}

namespace {

// The per-chip frequency file that veko_qspi_get_freq consults. SetUp unlinks it so each test
// starts without it, and FrequencyChoiceOrder writes it only for the cases that need it.
constexpr const char* kPllTxt = "/mnt/pll.txt";

// Runs fn on a thread of its own and waits for it up to limit: a call that never returns
// is left behind (detached) and the test fails instead of hanging. fn must own what it uses.
bool returns_within(std::function<void()> fn, std::chrono::seconds limit) {
    // The flag lives on the heap and is shared with the thread, so a detached call can still set
    // it after this function has returned.
    auto done = std::make_shared<std::atomic<bool>>(false);
    // fn is moved into the thread's lambda so that what it captures lives as long as the thread,
    // even when the thread outlives this call.
    std::thread call([fn = std::move(fn), done] {
        fn();
        *done = true;
    });
    // returned is true only if done was seen set before limit ran out.
    const bool returned = wait_for([&] { return done->load(); }, limit);
    if (returned) {
        call.join();
    } else {
        // A thread that is still running must be detached, because destroying a joinable
        // std::thread calls std::terminate.
        call.detach();
    }
    return returned;
}

// Yields an empty directory when BOARD_SIM is unset. Every hwmodel call in this file takes this
// directory.
std::string hwdir() {
    const char* hw = std::getenv("BOARD_SIM");
    return hw != nullptr ? hw : "";
}

// The hardware state, parsed.
struct Status {
    // Owns the parsed tree. It stays null if the model call or the parse fails, and then every
    // lookup below yields null, chip_num gives -1 and chip_text gives "".
    CJsonPtr root;
    Status() {
        std::string text;
        // The snapshot is taken at construction, so a Status built before an action keeps the old
        // state. SlaveResetPulsesTheChannelsLineAndClearsItsChips compares such a before and after
        // pair.
        if (hwmodel::model_status_json(hwdir(), text) == 0) root.reset(cJSON_Parse(text.c_str()));
    }
    const cJSON* at(const char* a, const char* b = nullptr) const {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(root.get(), a);
        // cJSON_GetObjectItemCaseSensitive returns NULL when given a NULL object, so a missing a
        // makes the b lookup null as well.
        return b != nullptr ? cJSON_GetObjectItemCaseSensitive(n, b) : n;
    }
    // The model lists chips in one flat array, four per channel: channel 2, chip select 1 is item
    // 2*4+1 = 9.
    const cJSON* chip(int qspi, int cs) const { return cJSON_GetArrayItem(at("chips"), qspi * 4 + cs); }
    double chip_num(int qspi, int cs, const char* name, const char* sub = nullptr) const {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(chip(qspi, cs), name);
        if (sub != nullptr) n = cJSON_GetObjectItemCaseSensitive(n, sub);
        // -1 stands for a missing or non-numeric field, so a test expecting a real value fails
        // instead of reading garbage.
        return cJSON_IsNumber(n) ? n->valuedouble : -1;
    }
    std::string chip_text(int qspi, int cs, const char* name) const {
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(chip(qspi, cs), name);
        return cJSON_IsString(n) ? n->valuestring : "";
    }
    std::vector<uint32_t> chip_list(int qspi, int cs, const char* name, const char* sub) const {
        // Reads chip.name.sub as a list. It returns an empty vector when either level is missing,
        // because a null n starts the walk at nullptr.
        const cJSON* n = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(chip(qspi, cs), name), sub);
        std::vector<uint32_t> out;
        for (const cJSON* e = n != nullptr ? n->child : nullptr; e != nullptr; e = e->next)
            out.push_back(static_cast<uint32_t>(e->valuedouble));
        return out;
    }
};

// Ignores axi_read_reg's result, so a refused read returns 0, just like a register that holds 0.
uint32_t reg(uint32_t offset) {
    uint32_t value = 0;
    axi_read_reg(offset, &value);
    return value;
}

// spec is a JSON object of faults for one chip, and "{}" clears them, as SetUp does for every
// chip. A failed assertion here returns from fault only, and the failure message shows spec.
void fault(int qspi, int cs, const char* spec) {
    ASSERT_EQ(hwmodel::model_set_chip_fault(hwdir(), qspi, cs, spec), 0) << spec;
}

class Qspi : public ::testing::Test {
protected:
    // Runs once for the whole suite: it opens the device, maps the register window and records the
    // board's size. A failed mmap leaves pvAxiAddr null, which SetUp's first assertion turns into
    // a failure of every test.
    static void SetUpTestSuite() {
        g_stAxiPriv.s32AxiFd = seam_open(SEAM_DEV_AXI, O_RDWR);
        void* base = seam_mmap(AXI_REG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_stAxiPriv.s32AxiFd, 0);
        g_stAxiPriv.pvAxiAddr = base == MAP_FAILED ? nullptr : base;
        g_stAxiPriv.s32QspiNum = AXI_QSPI_NUM;
        g_stAxiPriv.s32CsNum = AXI_CS_NUM;
        // The masters are reset once here. SetUp resets the chips per test with
        // veko_qspi_reset_all.
        axi_qspi_master_reset_all();
    }

    // Whole board, every chip working and listed for a DAG, s3 chips on an s2/s3 board,
    // chips at power-on without faults, no pll.txt.
    void SetUp() override {
        ASSERT_NE(g_stAxiPriv.pvAxiAddr, nullptr);
        AXI_PRIV_S& p = g_stAxiPriv;
        // Puts every channel and chip select in use. The Sel fields take effect only in tests that
        // set the Used counts to 1.
        p.s32QspiUsed = AXI_QSPI_NUM;
        p.s32CsUsed = AXI_CS_NUM;
        p.s32QspiSel = 0;
        p.s32CsSel = 0;
        p.s32RunState = 0;
        p.s32RefreshDisabled = 0;
        for (int q = 0; q < AXI_QSPI_NUM; ++q) {
            for (int c = 0; c < AXI_CS_NUM; ++c) {
                // Both lists start empty. The first word says what the chip is: QSPI_NO_FAIL_ARRAY
                // means working with no failed arrays, 0 means dropped or not listed, and other
                // values are failed array numbers plus one, as the remap tests use.
                std::fill(std::begin(p.aaau32FailArray[q][c]), std::end(p.aaau32FailArray[q][c]), 0u);
                std::fill(std::begin(p.aaau32FailArrayCopy[q][c]), std::end(p.aaau32FailArrayCopy[q][c]), 0u);
                p.aaau32FailArray[q][c][0] = QSPI_NO_FAIL_ARRAY;
                p.aaau32FailArrayCopy[q][c][0] = QSPI_NO_FAIL_ARRAY;
                // 0 means no stored clock, so veko_qspi_get_freq falls through to the configured
                // values.
                p.aau32ChipFreq[q][c] = 0;
                fault(q, c, "{}");
            }
        }
        // Value-initialised config, then board version 1 and chip version 2. FrequencyChoiceOrder
        // shows chip version 2 defaults to 550 MHz and version 1 to 425 MHz.
        g_stCfgParam = CFG_PARAM_S{};
        g_stCfgParam.boardVer = 1;
        g_stCfgParam.chipVer = 2;
        // The model's board version is kept in step with g_stCfgParam.boardVer, as old_board also
        // does.
        ASSERT_EQ(hwmodel::model_set_board_ver(hwdir(), 1), 0);
        veko_qspi_reset_all();
        // Any error from unlink, such as the file being absent, is ignored.
        unlink(kPllTxt);
        // The log file grows across every test in the process, so log() returns only the text
        // written after this offset.
        m_logStart = read_file(log_path()).size();
    }

    static std::string log_path() { return std::string("/tmp/log/") + program_invocation_short_name + ".log"; }
    // What this test logged so far.
    std::string log() const { return read_file(log_path()).substr(m_logStart); }

    // Switches both config and model to board version 0. The older-chip tests that call this
    // expect the QSPI_ARRAY_NUM_V0 array layout.
    void old_board() {
        g_stCfgParam.boardVer = 0;
        ASSERT_EQ(hwmodel::model_set_board_ver(hwdir(), 0), 0);
    }

    // Log size at the end of SetUp, in bytes.
    size_t m_logStart = 0;
};

// ---- register window and transport -------------------------------------------------

TEST_F(Qspi, WriteRegBitChangesOneBitAndIgnoresBitNumbersFrom32) {
    // The DAG item count register serves as a scratch word.
    const uint32_t off = AXI_REG_DAG_ITEM_NUM;
    axi_write_reg(off, 0xA5);
    // Bit numbers 32 and 40 must leave the word untouched.
    axi_write_reg_bit(off, 32, 1);
    axi_write_reg_bit(off, 40, 0);
    EXPECT_EQ(reg(off), 0xA5u);
    axi_write_reg_bit(off, 31, 1);
    axi_write_reg_bit(off, 0, 0);
    // 0xA5 with bit 31 set and bit 0 cleared is 0x800000A4.
    EXPECT_EQ(reg(off), 0x800000A4u);
}

// A refused window access is reported, and a frame that meets one goes no further and
// drops no chip: the window is gone, not the chip.
TEST_F(Qspi, RefusedWindowAccessesAreReported) {
    // Preset to 7 so the test can see a refused read write 0 into value.
    uint32_t value = 7;
    // An offset equal to the window size is the first one past the end. The unaligned offsets +1
    // and +2 below are refused too.
    EXPECT_EQ(axi_read_reg(AXI_REG_WINDOW_SIZE, &value), -1);
    EXPECT_EQ(value, 0u);
    EXPECT_EQ(axi_read_reg(AXI_REG_DAG_ITEM_NUM + 2, &value), -1);
    EXPECT_EQ(axi_write_reg(AXI_REG_WINDOW_SIZE, 1), -1);
    EXPECT_EQ(axi_write_reg_bit(AXI_REG_DAG_ITEM_NUM + 1, 0, 1), -1);
    EXPECT_EQ(axi_write_reg(AXI_REG_DAG_ITEM_NUM, 5), 0);
    EXPECT_EQ(axi_write_reg_bit(AXI_REG_DAG_ITEM_NUM, 1, 1), 0);
    EXPECT_EQ(axi_read_reg(AXI_REG_DAG_ITEM_NUM, &value), 0);
    // After the accepted write of 5 and the setting of bit 1, the word is 5 | 2 = 7.
    EXPECT_EQ(value, 7u);

    void* const window = g_stAxiPriv.pvAxiAddr;
    // With no window every register access fails. The saved pointer is put back below.
    g_stAxiPriv.pvAxiAddr = nullptr;
    // The buffers and results live on the heap, because a detached call could still write them
    // after this test's stack is gone.
    auto words = std::make_shared<std::array<uint32_t, 32>>();
    auto wr = std::make_shared<int>(0);
    auto rd = std::make_shared<int>(0);
    const bool returned = returns_within(
        [words, wr, rd] {
            *wr = veko_qspi_frame_wr(4, 1, 0x40, words->data(), 32);
            *rd = veko_qspi_frame_rd(4, 1, 0x40, words->data(), 32);
        },
        std::chrono::seconds(60));
    // A plain register write made while the window is still gone.
    const int reg = axi_write_reg(AXI_REG_DAG_ITEM_NUM, 1);
    // Restored before the ASSERT, so a failed assertion cannot leave later tests without a window.
    g_stAxiPriv.pvAxiAddr = window;
    ASSERT_TRUE(returned) << "a frame waits for ever on a window it cannot read";
    EXPECT_EQ(*wr, -1);
    EXPECT_EQ(*rd, -1);
    EXPECT_EQ(reg, -1);
    // Chip (4,1) keeps its first word, so the failed window is not charged to the chip, and no
    // FIFO time-out is logged.
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[4][1][0], QSPI_NO_FAIL_ARRAY);
    EXPECT_EQ(count_of(log(), "timeout"), 0u);
}

TEST_F(Qspi, MasterResetLeavesEveryMasterEnabledAndClocked) {
    // Channel 5's control word is cleared so the reset has to restore it.
    axi_write_reg(axi_qspi_reg(5, AXI_REG_QSPI_CTRL), 0);
    axi_qspi_master_reset_all();
    EXPECT_EQ(reg(AXI_REG_GLOBAL_CTRL) & 1u, 1u);
    // The loop runs through AXI_QSPI_BROADCAST inclusive, so the broadcast block's control word
    // must also read 2.
    for (int block = 0; block <= AXI_QSPI_BROADCAST; ++block) EXPECT_EQ(reg(axi_qspi_reg(block, AXI_REG_QSPI_CTRL)), 2u) << block;
    Status s;
    const cJSON* div = s.at("qspi", "clock_div");
    for (int block = 0; block < AXI_QSPI_NUM; ++block) EXPECT_EQ(cJSON_GetArrayItem(div, block)->valueint, 16) << block;
    EXPECT_EQ(cJSON_GetArrayItem(div, 12)->valueint, 4);
}

TEST_F(Qspi, FramesRoundTripThroughTheChipSelectOfTheLastTransfer) {
    std::array<uint32_t, 32> out{};
    // Distinct words (0x1000 + i), so a shifted or reordered frame fails the comparison.
    for (size_t i = 0; i < out.size(); ++i) out[i] = 0x1000u + static_cast<uint32_t>(i);
    // Array 5 at offset 64, which is the array the "bad" fault below names.
    const uint32_t addr = (5u << 22) + 64;
    // Another chip of the channel was addressed last: the frame must still reach (2, 1).
    uint32_t id = 0;
    // Reading chip select 3 makes it the last chip addressed on channel 2 before the frame to chip
    // select 1.
    ASSERT_EQ(veko_qspi_single_rd(2, 3, QSPI_ETHASH_ID_ADDR, &id), 0);
    ASSERT_EQ(veko_qspi_frame_wr(2, 1, addr, out.data(), 32), 0);
    std::array<uint32_t, 32> back{};
    ASSERT_EQ(veko_qspi_frame_rd(2, 1, addr, back.data(), 32), 0);
    EXPECT_EQ(back, out) << "the frame went to the chip addressed before it";
    // Same address on the neighbour chip holds nothing.
    ASSERT_EQ(veko_qspi_frame_rd(2, 2, addr, back.data(), 32), 0);
    EXPECT_EQ(back, (std::array<uint32_t, 32>{}));
    // A bad array gives back corrupted words.
    fault(2, 1, R"({"bad":[5]})");
    ASSERT_EQ(veko_qspi_frame_rd(2, 1, addr, back.data(), 32), 0);
    EXPECT_NE(back, out);
}

TEST_F(Qspi, BroadcastFrameReachesTheChipsHandedToTheLogic) {
    // Hands channel 2 to the logic with chip selects 0 and 1 (mask 0x3).
    axi_write_reg(axi_qspi_reg(2, AXI_REG_QSPI_CH_EN), 1);
    axi_write_reg(axi_qspi_reg(2, AXI_REG_QSPI_CS_EN), 0x3);
    std::array<uint32_t, 32> out{};
    out.fill(0xC0FFEE00);
    // Broadcast frame to address 32*7 = 224.
    ASSERT_EQ(veko_qspi_frame_wr(AXI_QSPI_BROADCAST, QSPI_BROADCAST_CS, 32 * 7, out.data(), 32), 0);
    // (0, 1) clears every channel's enables, as ChannelSwitch shows, so the chips can be read back
    // over single frames.
    veko_qspi_channel_switch(0, 1);
    std::array<uint32_t, 32> back{};
    for (int cs = 0; cs < AXI_CS_NUM; ++cs) {
        ASSERT_EQ(veko_qspi_frame_rd(2, cs, 32 * 7, back.data(), 32), 0);
        // Only chip selects 0 and 1 were enabled, so only they hold the pattern.
        EXPECT_EQ(back == out, cs < 2) << cs;
    }
    // Channel 3 was never handed to the logic.
    ASSERT_EQ(veko_qspi_frame_rd(3, 0, 32 * 7, back.data(), 32), 0);
    EXPECT_NE(back, out);
}

TEST_F(Qspi, ChipWhoseWriteFifoNeverGetsReadyIsDroppedOnce) {
    // A frame into array 9 (9 << 22) jams the chip's write FIFO.
    fault(1, 2, R"({"stuck":[9]})");
    std::array<uint32_t, 32> words{};
    ASSERT_EQ(veko_qspi_frame_wr(1, 2, 9u << 22, words.data(), 32), 0) << "the frame that jams the chip";
    const auto start = std::chrono::steady_clock::now();
    // The next write must give up within two seconds and log its time-out exactly once, with the
    // chip select printed in hex.
    EXPECT_EQ(veko_qspi_frame_wr(1, 2, 0x40, words.data(), 32), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(count_of(log(), "timeout"), 1u);
    EXPECT_EQ(count_of(log(), "qspi=1, cs=0x2, fwaddr=0x40, fifo_empty=0x0, timeout\n"), 1u);
    // A first word of 0 means the chip is dropped.
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[1][2][0], 0u);

    // The read still runs on the dropped chip and logs its own time-out; the single "timeout"
    // counted above came from the write.
    EXPECT_EQ(veko_qspi_frame_rd(1, 2, 0x40, words.data(), 32), -1);
    EXPECT_EQ(count_of(log(), "qspi=1, cs=0x2, fraddr=0x40, fifo_empty=0x0, timeout\n"), 1u);

    // The board info sent to the driver marks only chip (1,2) as not ok.
    ASSERT_EQ(veko_qspi_cfg_board_info(), 0);
    Status s;
    const cJSON* ok = cJSON_GetObjectItemCaseSensitive(s.at("driver", "board_info"), "chip_ok");
    for (int q = 0; q < AXI_QSPI_NUM; ++q)
        for (int c = 0; c < AXI_CS_NUM; ++c)
            EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(ok, q), c)->valueint, (q == 1 && c == 2) ? 0 : 1);

    // A slave reset clears the jam.
    veko_qspi_reset_one(1);
    EXPECT_EQ(veko_qspi_frame_wr(1, 2, 0x40, words.data(), 32), 0);
}

// A master that never reports a frame done: the wait ends after as many reads as a FIFO
// wait, the chip is dropped once, the start bit is cleared and the channel's other chips
// go on taking frames.
TEST_F(Qspi, FrameThatNeverEndsDropsTheChipAndLeavesTheChannelUsable) {
    // The chip never reports its frame done.
    fault(1, 2, R"({"frame_hang": true})");
    auto frame = std::make_shared<std::array<uint32_t, 32>>();
    auto wr = std::make_shared<int>(0);
    auto rd = std::make_shared<int>(0);
    // Both frames run on a bounded thread, so a wait without a limit fails the test instead of
    // hanging it.
    ASSERT_TRUE(returns_within(
        [frame, wr, rd] {
            *wr = veko_qspi_frame_wr(1, 2, 0x40, frame->data(), 32);
            *rd = veko_qspi_frame_rd(1, 2, 0x80, frame->data(), 32);
        },
        std::chrono::seconds(60)))
        << "the wait for the done bit has no bound";
    EXPECT_EQ(*wr, -1);
    EXPECT_EQ(*rd, -1);
    EXPECT_EQ(count_of(log(), "qspi=1, cs=0x2, fwaddr=0x40, frame_done=0x0, timeout\n"), 1u);
    EXPECT_EQ(count_of(log(), "qspi=1, cs=0x2, fraddr=0x80, frame_done=0x0, timeout\n"), 1u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[1][2][0], 0u);
    // The control word is back at 2 after the wait gives up.
    EXPECT_EQ(reg(axi_qspi_reg(1, AXI_REG_QSPI_CTRL)), 2u) << "start bit left set";

    std::array<uint32_t, 32> words{};
    std::array<uint32_t, 32> back{};
    words.fill(0x5EED0003);
    // Chip select 3 on the same channel still round-trips a frame and keeps its QSPI_NO_FAIL_ARRAY
    // entry.
    ASSERT_EQ(veko_qspi_frame_wr(1, 3, 0x40, words.data(), 32), 0);
    ASSERT_EQ(veko_qspi_frame_rd(1, 3, 0x40, back.data(), 32), 0);
    EXPECT_EQ(back, words);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[1][3][0], QSPI_NO_FAIL_ARRAY);
}

// The driver fails the read of the frame's words: the frame read says so.
TEST_F(Qspi, FrameReadReportsAFailedReadOfItsWords) {
    std::array<uint32_t, 32> words{};
    ASSERT_EQ(veko_qspi_frame_wr(6, 0, 0x40, words.data(), 32), 0);
    // Armed after the write, so only the read of the FIFO data hits it: the wrapper matches only
    // direction 0 at this address.
    g_failReadAt = QSPI_FIFO_DATA_ADDR;
    EXPECT_EQ(veko_qspi_frame_rd(6, 0, 0x40, words.data(), 32), -1);
    // A cleared flag shows the wrapper saw that read and failed it.
    EXPECT_EQ(g_failReadAt.load(), 0u) << "the read of the frame's words never came";
    EXPECT_EQ(count_of(log(), "qspi=6, cs=0x0, fraddr=0x40, read fifo failed\n"), 1u);
}

TEST_F(Qspi, SlaveResetPulsesTheChannelsLineAndClearsItsChips) {
    // A clock is set first, so the reset visibly clears pll_locked.
    ASSERT_EQ(axi_qspi_pll_switch_cfg(3, 0, 500), 0);
    const Status before;
    veko_qspi_reset_one(3);
    Status s;
    // The reset counter of channel 3 rises by exactly one, while channel 4's stays the same.
    EXPECT_EQ(s.chip_num(3, 0, "resets"), before.chip_num(3, 0, "resets") + 1);
    EXPECT_EQ(s.chip_num(3, 0, "pll_locked"), 0);
    EXPECT_EQ(s.chip_num(4, 0, "resets"), before.chip_num(4, 0, "resets")) << "other channels keep their chips";
    const cJSON* changes = s.at("gpio", "changes");
    std::vector<int> levels;
    // Gathers the level changes on pin 39 in the model's GPIO history; the last two must be 0 then
    // 1.
    for (const cJSON* c = changes->child; c != nullptr; c = c->next)
        if (cJSON_GetObjectItemCaseSensitive(c, "pin")->valueint == 39)
            levels.push_back(cJSON_GetObjectItemCaseSensitive(c, "level")->valueint);
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ((std::vector<int>(levels.end() - 2, levels.end())), (std::vector<int>{0, 1}));
}

TEST_F(Qspi, ChannelSwitch) {
    AXI_PRIV_S& p = g_stAxiPriv;
    // Gives every channel and all four chip selects (0xF) to the logic.
    auto hand_all_to_pl = [] {
        for (int q = 0; q < AXI_QSPI_NUM; ++q) {
            axi_write_reg(axi_qspi_reg(q, AXI_REG_QSPI_CH_EN), 1);
            axi_write_reg(axi_qspi_reg(q, AXI_REG_QSPI_CS_EN), 0xF);
        }
    };
    // Channel 3 has no working chip, and the switch to PS below leaves its enables untouched.
    for (int c = 0; c < AXI_CS_NUM; ++c) p.aaau32FailArray[3][c][0] = 0;  // channel 3: no working chip

    hand_all_to_pl();
    // (0, 0) switches to PS: channels with a working chip get CH_EN and CS_EN cleared, and channel
    // 3 keeps 1 and 0xF.
    veko_qspi_channel_switch(0, 0);
    for (int q = 0; q < AXI_QSPI_NUM; ++q) {
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CH_EN)), q == 3 ? 1u : 0u) << q;
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CS_EN)), q == 3 ? 0xFu : 0u) << q;
    }
    EXPECT_NE(log().find("switch to ps\n"), std::string::npos);
    EXPECT_NE(log().find("qspi=3, ch_en=0x1\n"), std::string::npos) << "untouched channels are logged too";

    hand_all_to_pl();
    // (0, 1) clears every channel, whatever its chips.
    veko_qspi_channel_switch(0, 1);
    for (int q = 0; q < AXI_QSPI_NUM; ++q) {
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CH_EN)), 0u) << q;
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CS_EN)), 0u) << q;
    }

    // To the logic: the chips that are to receive a DAG.
    for (int q = 0; q < AXI_QSPI_NUM; ++q)
        for (int c = 0; c < AXI_CS_NUM; ++c) p.aaau32FailArrayCopy[q][c][0] = 0;
    p.aaau32FailArrayCopy[2][0][0] = QSPI_NO_FAIL_ARRAY;
    // Chip 0 (no failed arrays) and chip 3 (a list starting with entry 4) both count, so CS_EN is
    // 0x9: bits 0 and 3.
    p.aaau32FailArrayCopy[2][3][0] = 4;
    veko_qspi_channel_switch(1, 0);
    EXPECT_EQ(reg(axi_qspi_reg(2, AXI_REG_QSPI_CH_EN)), 1u);
    EXPECT_EQ(reg(axi_qspi_reg(2, AXI_REG_QSPI_CS_EN)), 0x9u);
    EXPECT_EQ(reg(axi_qspi_reg(5, AXI_REG_QSPI_CH_EN)), 0u);

    // Single-chip run: only the selected channel and chip select.
    veko_qspi_channel_switch(0, 1);
    p.s32QspiUsed = 1;
    p.s32CsUsed = 1;
    p.s32QspiSel = 7;
    p.s32CsSel = 2;
    // With one channel and one chip in use, only channel 7 gets CH_EN 1 and CS_EN 1 << 2 = 4.
    veko_qspi_channel_switch(1, 0);
    for (int q = 0; q < AXI_QSPI_NUM; ++q) {
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CH_EN)), q == 7 ? 1u : 0u) << q;
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CS_EN)), q == 7 ? 4u : 0u) << q;
    }
}

TEST_F(Qspi, LinkCheckFindsTheFirstTestRegisterThatAnswers) {
    struct Case {
        const char* fault;
        int result;
        const char* logged;
    };
    // With no fault the first test register answers. With id_fail 1 a later register answers and
    // the result is still 0. With id_fail 4 none answers and the result is -1. An absent chip
    // fails at its id read.
    const Case cases[] = {
        {"{}", 0, "after write, 0x60023010 = 0x12345678\n"},
        {R"({"id_fail":1})", 0, "after write, 0x63024010 = 0x12345678\n"},
        {R"({"id_fail":4})", -1, "after write, 0x6b026010 = 0x0\n"},
        {R"({"absent":true})", -1, "PE_ID = 0x0\n"},
    };
    for (const Case& c : cases) {
        fault(6, 1, c.fault);
        // The chip's first word is restored each case, because a failed check zeroes it.
        g_stAxiPriv.aaau32FailArray[6][1][0] = QSPI_NO_FAIL_ARRAY;
        // Each case reads only its own part of the log.
        const size_t mark = log().size();
        EXPECT_EQ(axi_qspi_wr_reg_check(6, 1), c.result) << c.fault;
        const std::string text = log().substr(mark);
        EXPECT_NE(text.find(c.logged), std::string::npos) << c.fault << "\n" << text;
        EXPECT_EQ(g_stAxiPriv.aaau32FailArray[6][1][0] != 0, c.result == 0) << c.fault;
    }
    // A working chip's id read logs this value.
    EXPECT_NE(log().find("PE_ID = 0x50450024\n"), std::string::npos);
}

TEST_F(Qspi, ChipPositionsOutsideTheBoardAreRefused) {
    // Positions outside the board: channel 12, chip select 4 or 9, channel -1.
    EXPECT_EQ(veko_qspi_vmc_cfg_for_each(12, 0, 1), -1);
    EXPECT_EQ(axi_qspi_wr_reg_check(0, 4), -1);
    // READY is the state in which enable_refresh_one succeeds in the refresh test.
    g_stAxiPriv.s32RunState = VEKO_RUN_STATE_READY;
    EXPECT_EQ(axi_qspi_enable_refresh_one(1, -1, 0), -1);
    uint32_t value = 7;
    EXPECT_EQ(veko_qspi_single_rd(3, 9, 0x60000000, &value), -1);
    // A refused single read still zeroes its output.
    EXPECT_EQ(value, 0u);
    // Exactly three of the four refused calls log this phrase, and the single read logs its
    // refused transfer.
    EXPECT_EQ(count_of(log(), "is outside the board, refused\n"), 3u);
    EXPECT_NE(log().find("qspi transfer refused: qspi=3, cs=9"), std::string::npos);
}

TEST_F(Qspi, NotificationsReachTheDriver) {
    // Counter of nonce sends the driver has seen, read before the call.
    const double nonces = Status().at("driver", "nonce_sends")->valuedouble;
    EXPECT_EQ(veko_qspi_send_nonce(), 0);
    EXPECT_EQ(Status().at("driver", "nonce_sends")->valuedouble, nonces + 1);
    EXPECT_EQ(count_of(log(), "send nonce enter\n"), 1u);
    EXPECT_EQ(count_of(log(), "send nonce finish\n"), 1u);
    EXPECT_EQ(count_of(log(), "send nonce to kernel failed"), 0u);
}

// ---- chip clock ----------------------------------------------------------------------

TEST_F(Qspi, FrequencyChoiceOrder) {
    struct Case {
        bool pllFile;
        uint32_t chipFreq;
        int chipPll;
        int select;
        int boardPll;
        int channelPll;
        int chipVer;
        int want;
    };
    // Order: pll.txt together with a non-zero stored value wins; then the chip's configured clock;
    // then the board or channel clock chosen by select; otherwise the chip version's default. A
    // channel clock of 0 also falls to the default.
    const Case cases[] = {
        {true, 600, 575, 0, 500, 475, 2, 600},   // pll.txt and a stored value
        {true, 0, 575, 0, 500, 475, 2, 575},     // stored 0 falls through
        {false, 600, 575, 0, 500, 475, 2, 575},  // stored value without the file
        {false, 0, 0, 0, 500, 475, 2, 500},      // whole board
        {false, 0, 0, 1, 500, 475, 2, 475},      // per channel
        {false, 0, 0, 2, 500, 475, 2, 550},      // other selection: default
        {false, 0, 0, 1, 500, 0, 1, 425},        // s2 default
    };
    for (const Case& c : cases) {
        if (c.pllFile)
            std::ofstream(kPllTxt) << "qspi=4,cs=3,pll=600\n";
        else
            unlink(kPllTxt);
        // Each case overwrites every input, so no case depends on the one before it.
        g_stAxiPriv.aau32ChipFreq[4][3] = c.chipFreq;
        g_stCfgParam.aas32ChipPll[4][3] = c.chipPll;
        g_stCfgParam.s32SelectChannel = c.select;
        g_stCfgParam.s32Pll = c.boardPll;
        g_stCfgParam.as32QspiPll[4] = c.channelPll;
        g_stCfgParam.chipVer = c.chipVer;
        EXPECT_EQ(veko_qspi_get_freq(4, 3), c.want) << "case want " << c.want;
    }
    // Each default is logged once, and the chip's own clock twice (the second and third cases).
    EXPECT_EQ(count_of(log(), "qspi=4, cs=3 set pll to default 550 Mhz\n"), 1u);
    EXPECT_EQ(count_of(log(), "qspi=4, cs=3 set pll to default 425 Mhz\n"), 1u);
    EXPECT_EQ(count_of(log(), "qspi=4, cs=3, set pll to 575 Mhz\n"), 2u);
}

TEST_F(Qspi, PllSwitchTakesOnlyLegalFrequencies) {
    struct Case {
        int mhz;
        int result;
        int div;
    };
    // Accepted range per the cases: 50 gives divider 1, and 774 gives divider 29, so the model
    // runs at (29+1)*25 = 750 MHz. A refused value must leave the divider at 0.
    const Case cases[] = {{25, -1, 0}, {49, -1, 0}, {50, 0, 1}, {774, 0, 29}, {775, -1, 0}};
    for (const Case& c : cases) {
        // Reset per case so a refused value cannot show the previous case's divider.
        veko_qspi_reset_one(0);
        EXPECT_EQ(axi_qspi_pll_switch_cfg(0, 1, c.mhz), c.result) << c.mhz;
        Status s;
        EXPECT_EQ(s.chip_num(0, 1, "pll_div"), c.div) << c.mhz;
        EXPECT_EQ(s.chip_num(0, 1, "clock_mhz"), c.div == 0 ? 0 : (c.div + 1) * 25) << c.mhz;
    }
    // Three refusals: 25, 49 and 775.
    EXPECT_EQ(count_of(log(), "[axi_qspi_pll_switch_cfg] check qspi=0, cs=1 pll freq illegal:"), 3u);
}

TEST_F(Qspi, PllThatNeverLocksFailsTheChipAndTakesItOffTheReloadList) {
    // The chip's clock never reports lock. The switch must give up within three seconds and log
    // the failed status check.
    fault(8, 2, R"({"pll_nolock":true})");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(axi_qspi_pll_switch_cfg(8, 2, 500), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(log().find("[axi_qspi_pll_switch_cfg] check qspi=8, cs=2 pll status failed!\n"), std::string::npos);

    // A full chip set-up fails on the clock, removes the chip from the copy list, leaves no stored
    // frequency and skips the DRAM set-up.
    EXPECT_EQ(veko_qspi_vmc_cfg_for_each(8, 2, 1), -1);
    EXPECT_NE(log().find("qspi=8, cs=2, set pll failed\n"), std::string::npos);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArrayCopy[8][2][0], 0u);
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[8][2], 0u);
    EXPECT_EQ(Status().chip_text(8, 2, "refresh"), "unset") << "no DRAM set-up after a failed clock";
}

TEST_F(Qspi, ChipSetUpRunsTheClockAtTheChosenFrequency) {
    // With no file and no per-chip clock, the board clock of 525 is chosen.
    g_stCfgParam.s32Pll = 525;
    ASSERT_EQ(veko_qspi_set_pll(9, 0, 0), 0);
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[9][0], 525u);
    Status s;
    EXPECT_EQ(s.chip_num(9, 0, "clock_mhz"), 525);
    EXPECT_EQ(cJSON_GetArrayItem(s.at("qspi", "clock_div"), 9)->valueint, 4) << "worked at 10 MHz afterwards";
    // The channel runs at 2.5M during the clock change and ends with divider 4.
    EXPECT_NE(log().find("set qspi to 2.5M\n"), std::string::npos);
    EXPECT_NE(log().find("set pll QspiId=9, QspiCs=0 finish"), std::string::npos);

    // With the link check failing after the clock change, set-up fails and the chip is left
    // unlocked.
    fault(9, 1, R"({"id_fail":4})");
    EXPECT_EQ(veko_qspi_set_pll(9, 1, 0), -1);
    EXPECT_NE(log().find("qspi=9, cs=1, wr reg check1 failed\n"), std::string::npos);
    EXPECT_EQ(Status().chip_num(9, 1, "pll_locked"), 0);
}

TEST_F(Qspi, DramTimingFollowsTheChipVersionTable) {
    struct Case {
        int chipVer;
        int mhz;
        std::array<uint32_t, 4> timing;
        bool invalid;
    };
    const Case cases[] = {
        {2, 550, {0x14080C00, 0x00090008, 1, 0x700}, false},
        {2, 600, {0x16090D00, 0x000A0009, 1, 0x800}, false},
        {2, 700, {0x14080C00, 0x00090008, 1, 0x700}, true},   // s3 outside the table: the 550 row
        {1, 425, {0x14060E01, 0x00070006, 1, 0x800}, false},
        {1, 750, {0x26081B01, 0x000C000A, 1, 0xE00}, false},
        {1, 725, {0x26081B01, 0x000C000A, 1, 0xE00}, true},   // s2 outside the table: the next faster row
    };
    for (const Case& c : cases) {
        g_stCfgParam.chipVer = c.chipVer;
        // Each case resets channel 10's chips and marks the log, so refresh state and warnings are
        // per case.
        veko_qspi_reset_one(10);
        const size_t mark = log().size();
        // The refresh period is mhz * 60 * 1000, for example 550 * 60 * 1000 = 33,000,000.
        ASSERT_EQ(axi_qspi_mc_cfg(10, 3, c.mhz, 60), 0);
        Status s;
        std::vector<uint32_t> timing;
        const cJSON* t = cJSON_GetObjectItemCaseSensitive(s.chip(10, 3), "dram_timing");
        for (const cJSON* e = t->child; e != nullptr; e = e->next) timing.push_back(static_cast<uint32_t>(e->valuedouble));
        EXPECT_EQ(timing, std::vector<uint32_t>(c.timing.begin(), c.timing.end())) << c.chipVer << " " << c.mhz;
        EXPECT_EQ(s.chip_num(10, 3, "refresh_period"), c.mhz * 60 * 1000);
        EXPECT_EQ(s.chip_text(10, 3, "refresh"), "on");
        EXPECT_EQ(s.chip_num(10, 3, "mc_start"), 5);
        // The warning must appear exactly for rows outside the version's table.
        EXPECT_EQ(log().substr(mark).find("axi_mc_cfg_time_reg pll is not valid value !\n") != std::string::npos,
                  c.invalid)
            << c.chipVer << " " << c.mhz;
    }
}

TEST_F(Qspi, RefreshOffOnlyWithTheDagLoadedAndBackOnPerChip) {
    // Single-chip run on (11,1), with (11,2) also refreshing.
    g_stAxiPriv.s32QspiUsed = 1;
    g_stAxiPriv.s32CsUsed = 1;
    g_stAxiPriv.s32QspiSel = 11;
    g_stAxiPriv.s32CsSel = 1;
    ASSERT_EQ(veko_qspi_ddr_refresh(11, 1, QSPI_REFRESH_ON), 0);
    ASSERT_EQ(veko_qspi_ddr_refresh(11, 2, QSPI_REFRESH_ON), 0);

    // Outside READY, disable_refresh(1) returns early and changes nothing.
    axi_qspi_disable_refresh(1);
    EXPECT_NE(log().find("disable dag not finish, return\n"), std::string::npos);
    EXPECT_EQ(Status().chip_text(11, 1, "refresh"), "on");
    EXPECT_EQ(g_stAxiPriv.s32RefreshDisabled, 0);

    g_stAxiPriv.s32RunState = VEKO_RUN_STATE_READY;
    // In READY, disable_refresh(0) also returns without turning refresh off.
    axi_qspi_disable_refresh(0);
    EXPECT_NE(log().find("diable refresh, return\n"), std::string::npos);
    EXPECT_EQ(Status().chip_text(11, 1, "refresh"), "on");

    // In READY, disable_refresh(1) turns off only the selected chip's refresh and sets
    // s32RefreshDisabled.
    axi_qspi_disable_refresh(1);
    EXPECT_EQ(g_stAxiPriv.s32RefreshDisabled, 1);
    Status off;
    EXPECT_EQ(off.chip_text(11, 1, "refresh"), "off");
    EXPECT_EQ(off.chip_text(11, 2, "refresh"), "on") << "a chip not in use keeps its refresh";

    // Turns refresh back on for (11,1) alone.
    EXPECT_EQ(axi_qspi_enable_refresh_one(1, 11, 1), 0);
    EXPECT_EQ(Status().chip_text(11, 1, "refresh"), "on");
}

TEST_F(Qspi, OnTheFlyChangeAppliesEachChipsChosenClock) {
    g_stAxiPriv.s32QspiUsed = 1;
    g_stAxiPriv.s32CsUsed = 1;
    g_stAxiPriv.s32QspiSel = 5;
    g_stAxiPriv.s32CsSel = 3;
    g_stCfgParam.s32Pll = 500;
    // Sets chip (5,3) to 500 MHz from the board clock.
    ASSERT_EQ(veko_qspi_set_pll(5, 3, 0), 0);
    // 775 is outside the legal range, and the refusal is logged at qspi=0, cs=0.
    EXPECT_EQ(axi_qspi_set_pll_dynamic(775), -1);
    EXPECT_NE(log().find("[axi_qspi_set_pll_dynamic] check qspi=0, cs=0 pll freq illegal:775\n"), std::string::npos);

    // The chip's configured 600 MHz overrides the 400 passed in.
    g_stCfgParam.aas32ChipPll[5][3] = 600;
    EXPECT_EQ(axi_qspi_set_pll_dynamic(400), 0);
    EXPECT_NE(log().find("qspi=5, cs=3, change pll to 600 Mhz\n"), std::string::npos);
    EXPECT_EQ(Status().chip_num(5, 3, "clock_mhz"), 600);
    uint32_t pause = 1;
    // Engine 7's pause register must read 0 after the change.
    veko_qspi_single_rd(5, 3, QSPI_PE_PAUSE + 7 * QSPI_PE_STRIDE, &pause);
    EXPECT_EQ(pause, 0u) << "engines released";
}

// ---- bring-up and remapping ------------------------------------------------------------

TEST_F(Qspi, RemapValuesCountTheGoodArraysBelowEachFailedOne) {
    uint32_t* entry = g_stAxiPriv.aaau32FailArrayCopy[4][1];
    // Entries are array numbers plus one: 10, 4 and 8 stand for arrays 9, 3 and 7.
    entry[0] = 10;  // arrays 9, 3, 7 in file order
    entry[1] = 4;
    entry[2] = 8;
    ASSERT_EQ(veko_qspi_vmc_cfg_for_each(4, 1, 1), 0);
    Status s;
    // Sorted failed arrays are 3, 7 and 9. Good arrays below 3: 0–2 = 3; below 7: 0–6 without 3 =
    // 6; below 9: 0–8 without 3 and 7 = 7.
    EXPECT_EQ(s.chip_list(4, 1, "remap", "values"), (std::vector<uint32_t>{3, 6, 7}));
    EXPECT_EQ(s.chip_num(4, 1, "remap", "enabled"), 1);
    EXPECT_EQ(s.chip_num(4, 1, "remap", "units_enabled"), 48);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(s.chip(4, 1), "remap"),
                                                              "units_match")));
    EXPECT_EQ(s.chip_num(4, 1, "clock_mhz"), 550);
    EXPECT_EQ(s.chip_text(4, 1, "refresh"), "on");
    EXPECT_NE(log().find("failLen=3, begin"), std::string::npos);
    EXPECT_NE(log().find("###############qspi=4, cs=1, vmc enable success\r\n"), std::string::npos);

    const std::string hw = hwdir();
    // Logical arrays skip the failed ones, so the first eight map to 0, 1, 2, 4, 5, 6, 8, 10.
    const std::vector<int> first = {0, 1, 2, 4, 5, 6, 8, 10};
    for (uint32_t l = 0; l < first.size(); ++l) EXPECT_EQ(hwmodel::model_chip_map_array(hw, 4, 1, -1, l), first[l]) << l;
    for (int table : {-1, 0, 47}) {
        // 384 arrays minus three failed leaves logical 0–380, all mapping off 3, 7 and 9. Logical
        // 381 maps to -1.
        for (uint32_t l = 0; l < 381; ++l) {
            const int phys = hwmodel::model_chip_map_array(hw, 4, 1, table, l);
            ASSERT_TRUE(phys != 3 && phys != 7 && phys != 9 && phys >= 0) << "table " << table << " logical " << l;
        }
        EXPECT_EQ(hwmodel::model_chip_map_array(hw, 4, 1, table, 381), -1);
    }
}

TEST_F(Qspi, NoFailArrayProgramsNothingButStillChecks) {
    // Remap is on but the list is empty, so nothing is programmed and the link check still
    // follows.
    ASSERT_EQ(veko_qspi_vmc_cfg_for_each(7, 0, 1), 0);
    const std::string text = log();
    const size_t none = text.find("##### chip QspiId=7, QspiCs=0 has no fail array #####\n");
    ASSERT_NE(none, std::string::npos);
    EXPECT_NE(text.find("before write, 0x60023010", none), std::string::npos) << "link check after the remap step";
    EXPECT_NE(text.find("##### set vmc QspiId=7, QspiCs=0 finish #####"), std::string::npos);
    Status s;
    EXPECT_EQ(s.chip_num(7, 0, "remap", "enabled"), 0);
    EXPECT_EQ(s.chip_num(7, 0, "remap", "units_enabled"), 0);

    // With remap off the chip still gets its 550 MHz clock, and no vmc lines are logged.
    ASSERT_EQ(veko_qspi_vmc_cfg_for_each(7, 1, 0), 0) << "without remap: clock and DRAM only";
    EXPECT_EQ(Status().chip_num(7, 1, "clock_mhz"), 550);
    EXPECT_EQ(log().find("set vmc QspiId=7, QspiCs=1"), std::string::npos);
}

TEST_F(Qspi, FailListEntriesOutsideTheChipAreSkipped) {
    uint32_t* entry = g_stAxiPriv.aaau32FailArrayCopy[0][3];
    // Entries 6, 1000 and 6 stand for array 5, array 999 (outside the 384) and array 5 again. The
    // duplicate counts once, so the only value is 5: five good arrays below it.
    entry[0] = 6;
    entry[1] = 1000;  // not an array of this chip
    entry[2] = 6;     // listed twice
    ASSERT_EQ(veko_qspi_vmc_cfg_for_each(0, 3, 1), 0);
    EXPECT_EQ(Status().chip_list(0, 3, "remap", "values"), (std::vector<uint32_t>{5}));
    EXPECT_NE(log().find("failed array 999 is outside the chip's 384 arrays, skipped\n"), std::string::npos);
}

TEST_F(Qspi, OlderChipGoodList) {
    const uint32_t failed[] = {3, 7};
    std::array<uint32_t, QSPI_ARRAY_NUM_V0> good{};
    // Failed arrays are passed as raw numbers here. Two failures leave 286 good arrays, and the
    // last good one is 287.
    ASSERT_EQ(veko_qspi_vmc_creat(failed, 2, good.data()), 286);
    EXPECT_EQ((std::vector<uint32_t>(good.begin(), good.begin() + 7)), (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 8}));
    EXPECT_EQ(good[285], 287u);
}

TEST_F(Qspi, OlderChipBringUpRemapsAndTestsItsArrays) {
    old_board();
    // Both chips have arrays 3, 7 and 210 bad in the model.
    fault(1, 0, R"({"bad":[3, 7, 210]})");
    fault(1, 1, R"({"bad":[3, 7, 210]})");
    // Chip (1,0) lists all three bad arrays, chip (1,1) forgets 210.
    for (int cs : {0, 1}) {
        uint32_t* entry = g_stAxiPriv.aaau32FailArrayCopy[1][cs];
        // Entries 8 and 4 stand for arrays 7 and 3. For chip 0, 211 adds 210; for chip 1, 0 ends
        // the list, which its good_count of 286 confirms.
        entry[0] = 8;
        entry[1] = 4;
        entry[2] = cs == 0 ? 211 : 0;
        ASSERT_EQ(veko_qspi_vmc_cfg_for_each(1, cs, 1), 0) << cs;
    }
    const std::string text = log();
    EXPECT_NE(text.find("0x60000000=0x65746830, 0x65746830\n"), std::string::npos);
    EXPECT_EQ(text.find("test vmc QspiId=1, QspiCs=0, array="), std::string::npos) << text;
    // On chip (1,1), unlisted array 210 sits at logical 208 (210 minus arrays 3 and 7 below it),
    // so its array test fails, while chip (1,0) logs none.
    EXPECT_NE(text.find("test vmc QspiId=1, QspiCs=1, array=208 failed\n"), std::string::npos);
    Status s;
    // 288 − 3 = 285 for chip 0, and 288 − 2 = 286 for chip 1.
    EXPECT_EQ(s.chip_num(1, 0, "remap", "good_count"), 285);
    EXPECT_EQ(s.chip_num(1, 1, "remap", "good_count"), 286);
    EXPECT_EQ(s.chip_num(1, 0, "remap", "blocks_enabled"), 32);
    EXPECT_EQ(s.chip_num(1, 0, "pll_locked"), 1);
    EXPECT_EQ(s.chip_text(1, 0, "refresh"), "on");
    // Logical 3 on chip (1,1) skips bad array 3 and lands on 4.
    EXPECT_EQ(hwmodel::model_chip_map_array(hwdir(), 1, 1, -1, 3), 4);
}

TEST_F(Qspi, OlderChipReadsNoMoreThan32FailedArrays) {
    old_board();
    uint32_t* entry = g_stAxiPriv.aaau32FailArrayCopy[2][2];
    // Forty entries, arrays 0–39. Only 32 are read, so good_count is 288 − 32 = 256 and logical 0
    // is physical 32.
    for (uint32_t k = 0; k < 40; ++k) entry[k] = k + 1;  // arrays 0..39
    ASSERT_EQ(veko_qspi_vmc_cfg_for_each(2, 2, 1), 0);
    EXPECT_NE(log().find("failLen=32, begin"), std::string::npos);
    EXPECT_EQ(Status().chip_num(2, 2, "remap", "good_count"), 256);
    EXPECT_EQ(hwmodel::model_chip_map_array(hwdir(), 2, 2, -1, 0), 32);
}

TEST_F(Qspi, OlderChipWhosePllDoesNotLockCannotBeUsed) {
    old_board();
    fault(3, 3, R"({"pll_nolock":true})");
    // The third argument of 1 shows up as s32MinerMode = 1 in the log, and the chip is reported
    // unusable.
    EXPECT_EQ(veko_qspi_set_pll(3, 3, 1), -1);
    EXPECT_NE(log().find("s32MinerMode = 1\n"), std::string::npos);
    EXPECT_NE(log().find("QspiId=3, QspiCs=3 can't be used"), std::string::npos);
    EXPECT_EQ(Status().chip_num(3, 3, "pll_word"), 0x0303010B);
}

// ---- veko start-up ---------------------------------------------------------------------

std::string veko_path() {
    char self[4096] = {};
    // readlink does not NUL-terminate, so n gives the length. On failure n is -1 and the path is
    // empty.
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    // The veko binary is expected beside this test's executable.
    return path.substr(0, path.rfind('/')) + "/veko";
}

TEST_F(Qspi, VekoStartUpResetsMastersTellsTheDriverAndHandsChannelsBack) {
    // Clears the global and channel control words and hands every channel to the logic, so
    // start-up must restore each of them.
    axi_write_reg(AXI_REG_GLOBAL_CTRL, 0);
    for (int q = 0; q < AXI_QSPI_NUM; ++q) {
        axi_write_reg(axi_qspi_reg(q, AXI_REG_QSPI_CTRL), 0);
        axi_write_reg(axi_qspi_reg(q, AXI_REG_QSPI_CH_EN), 1);
    }
    // The first member of board_info is read before the run, and must have grown by one
    // afterwards.
    const double infos = Status().at("driver", "board_info")->child->valuedouble;
    const pid_t pid = fork();
    if (pid == 0) {
        execl(veko_path().c_str(), "veko", "6", "50", static_cast<char*>(nullptr));
        // Reached only if execl fails. _exit leaves the child without running the parent's exit
        // handlers.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // veko must exit with status 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << veko_path() << " status " << status;
    EXPECT_EQ(reg(AXI_REG_GLOBAL_CTRL) & 1u, 1u);
    for (int q = 0; q < AXI_QSPI_NUM; ++q) {
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CTRL)), 2u) << q;
        EXPECT_EQ(reg(axi_qspi_reg(q, AXI_REG_QSPI_CH_EN)), 0u) << q;
    }
    Status s;
    EXPECT_EQ(s.at("driver", "board_info")->child->valuedouble, infos + 1);
}

}  // namespace
