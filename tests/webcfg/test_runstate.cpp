// Run-state files on a simulated board: scene, DAG counter, chip clocks, bad arrays, abort.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "test_util.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_timer.h"
#include "veko_web.h"
#include "veko_webcfg.h"

namespace {

// Each test starts from default globals and with every run-state file removed, so a reader sees a
// missing file unless the test writes it.
class RunState : public ::testing::Test {
protected:
    void SetUp() override {
        axi_init_priv();
        // The channel and chip-select counts are set to their full sizes, so readers check qspi
        // and cs against the whole board.
        g_stAxiPriv.s32QspiNum = AXI_QSPI_NUM;
        g_stAxiPriv.s32CsNum = AXI_CS_NUM;
        g_stCfgParam = CFG_PARAM_S{};
        g_stCfgParam.boardVer = 1;
        g_stCfgParam.chipVer = 2;
        g_solutionAccount = SOLUTION_ACCOUNT_S{};
        std::memset(g_f32LineChart, 0, sizeof(g_f32LineChart));
        g_s32lFirstSendJobTime = 0;
        // Removes files that earlier tests may have left behind; a file that does not exist is not
        // an error here.
        for (const char* f : {VEKO_UPTIME_FILE, VEKO_DIFFICULT_FILE, VEKO_INTR_FILE, VEKO_LINECHART_FILE,
                              VEKO_POOLS_MINERINFO_FILE, VEKO_ABORT_FILE, VEKO_DAG_CNT_FILE, VEKO_PLL_FILE,
                              VEKO_VMC_FILE}) {
            unlink(f);
        }
        // Emptying the log lets log_has see only the lines written by the current test.
        clear_log();
    }
};

// The two page documents as the status pages write them.
void write_page_documents() {
    std::string total;
    // WEB_LINECHART_LEN quoted numbers: "1.25" first, "812.5" at index 719, "0" everywhere else;
    // the restore is later expected to log a length of 720.
    for (int i = 0; i < WEB_LINECHART_LEN; ++i) {
        total += (i ? "," : "") + std::string(i == 719 ? "\"812.5\"" : i == 0 ? "\"1.25\"" : "\"0\"");
    }
    write_text(VEKO_LINECHART_FILE, R"({"code":200,"data":{"total":[)" + total + "]}}");
    write_text(VEKO_POOLS_MINERINFO_FILE, R"({"code":200,"data":{
        "minerinfo":[{"hash_rate":"100.5","accept_num":11,"reject_num":1,"status":4},
                     {"hash_rate":"200.25","accept_num":22,"reject_num":2,"status":3},
                     {"hash_rate":"0","accept_num":0,"reject_num":0,"status":0}],
        "uptime":{"hash_rate":"300.75","accept_num":33,"reject_num":3},
        "pooldata":[{"id":1,"getworks":4321}]}})");
}

// Saves the scene, clears the globals as a newly started daemon would have them, restores, and
// expects every saved value back together with the statistics from the two page documents.
TEST_F(RunState, SceneSurvivesARestart) {
    SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    g_s32lFirstSendJobTime = 1700000123;
    acc.defaultdifficultVal = 4000000000ULL;
    acc.s32IntrIndex = 17;
    acc.f32BoardIntr[0][0] = 1.5f;
    acc.f32BoardIntr[1][90] = 2.25f;
    acc.f32BoardIntr[2][179] = 3.0f;
    ASSERT_EQ(veko_save_scene(), 0);
    write_page_documents();
    // The uptime file holds the bare number with no newline, while the difficulty file ends with a
    // newline.
    EXPECT_EQ(read_text(VEKO_UPTIME_FILE), "1700000123");
    EXPECT_EQ(read_text(VEKO_DIFFICULT_FILE), "4000000000\n");

    // A fresh daemon.
    const SOLUTION_ACCOUNT_S saved = acc;
    // The copy taken just above is kept for the memcmp of the interval samples once the account
    // has been reset.
    acc = SOLUTION_ACCOUNT_S{};
    g_s32lFirstSendJobTime = 0;
    ASSERT_EQ(veko_save_scene_analysis(), 0);
    EXPECT_EQ(g_s32lFirstSendJobTime, 1700000123);
    EXPECT_EQ(acc.defaultdifficultVal, 4000000000ULL);
    EXPECT_EQ(acc.s32IntrIndex, 17);
    EXPECT_EQ(std::memcmp(acc.f32BoardIntr, saved.f32BoardIntr, sizeof(acc.f32BoardIntr)), 0);
    EXPECT_DOUBLE_EQ(g_f32LineChart[0], 1.25);
    EXPECT_DOUBLE_EQ(g_f32LineChart[719], 812.5);
    EXPECT_DOUBLE_EQ(acc.astBoard[1].f64HashRate, 200.25);
    EXPECT_EQ(acc.astBoard[0].s32Accept, 11);
    EXPECT_EQ(acc.astBoard[1].s32Reject, 2);
    // The test expects a minerinfo status of 4 to give s32Answered 1 and a status of 3 to give 0.
    EXPECT_EQ(acc.astBoard[0].s32Answered, 1);
    EXPECT_EQ(acc.astBoard[1].s32Answered, 0);
    EXPECT_DOUBLE_EQ(acc.AllBoardHashRate, 300.75);
    EXPECT_EQ(acc.s32TotalAccept, 33);
    EXPECT_EQ(acc.s32TotalReject, 3);
    EXPECT_EQ(acc.u64GetWorks, 4321u);
    // The last interval values are expected to come from each board's accept_num: 11 for board 0
    // and 22 for board 1.
    EXPECT_FLOAT_EQ(acc.af32LastIntr[0], 11.0f);
    EXPECT_FLOAT_EQ(acc.af32LastIntr[1], 22.0f);
    EXPECT_TRUE(log_has("##analysis firsttime = 1700000123\n"));
    EXPECT_TRUE(log_has("chain total linchart data length = 720\n"));
    EXPECT_TRUE(log_has(" getworks = 4321 \n"));
}

// The restore reads the uptime file, then the difficulty file, and returns -1 at the first one
// that is missing, so the values after that one stay at zero.
TEST_F(RunState, RestoreStopsAtTheFirstMissingFile) {
    g_s32lFirstSendJobTime = 42;
    g_solutionAccount.defaultdifficultVal = 7;
    g_solutionAccount.s32IntrIndex = 5;
    ASSERT_EQ(veko_save_scene(), 0);
    unlink(VEKO_DIFFICULT_FILE);
    g_s32lFirstSendJobTime = 0;
    g_solutionAccount = SOLUTION_ACCOUNT_S{};
    // The uptime of 42 was already restored before the missing difficulty file stopped the
    // restore, so the interval index is still 0.
    EXPECT_EQ(veko_save_scene_analysis(), -1);
    EXPECT_EQ(g_s32lFirstSendJobTime, 42);
    EXPECT_EQ(g_solutionAccount.defaultdifficultVal, 0u);
    EXPECT_EQ(g_solutionAccount.s32IntrIndex, 0);
    EXPECT_TRUE(log_has("open /tmp/difficultVal.txt file failed\n"));

    // Missing page documents are logged; bad ones leave the statistics at zero.
    SetUp();
    // The scene files are valid this time, so the restore returns 0 even though both page
    // documents are bad.
    ASSERT_EQ(veko_save_scene(), 0);
    write_text(VEKO_LINECHART_FILE, "{\"data\":");
    // VEKO_LINECHART_FILE_MAX + 10 spaces is too large, and the log shows that the size limit is
    // 8191 bytes.
    write_text(VEKO_POOLS_MINERINFO_FILE, std::string(VEKO_LINECHART_FILE_MAX + 10, ' '));
    EXPECT_EQ(veko_save_scene_analysis(), 0);
    EXPECT_TRUE(log_has("read /tmp/linechart.json msg failed to parse into JSON \n"));
    EXPECT_TRUE(log_has("/tmp/pools_minerinfo.json is larger than 8191 bytes, refused\n"));
    EXPECT_EQ(g_f32LineChart[719], 0.0);
}

// A missing counter file is logged and read_dag_cnt still returns 0; a stored value of -1 is
// ignored, so the previous count of 9 stays.
TEST_F(RunState, DagCounter) {
    EXPECT_EQ(veko_cfg_read_dag_cnt(), 0);
    EXPECT_TRUE(log_has("/tmp/dag_cnt.txt not exit\n"));
    g_stAxiPriv.s32DagCnt = 9;
    ASSERT_EQ(veko_cfg_write_dag_cnt(), 0);
    EXPECT_EQ(read_text(VEKO_DAG_CNT_FILE), "DagCnt=9\n");
    g_stAxiPriv.s32DagCnt = 0;
    veko_cfg_read_dag_cnt();
    EXPECT_EQ(g_stAxiPriv.s32DagCnt, 9);
    write_text(VEKO_DAG_CNT_FILE, "DagCnt=-1\n");
    veko_cfg_read_dag_cnt();
    EXPECT_EQ(g_stAxiPriv.s32DagCnt, 9);
}

// Round-trips every chip's clock through the PLL file, then checks a file that has out-of-range
// channels, non-numeric values and refused clocks.
TEST_F(RunState, PllFileRoundTripAndBadLines) {
    g_stAxiPriv.s32QspiUsed = AXI_QSPI_NUM;
    g_stAxiPriv.s32CsUsed = AXI_CS_NUM;
    for (int q = 0; q < AXI_QSPI_NUM; ++q) {
        for (int c = 0; c < AXI_CS_NUM; ++c) {
            // Each chip gets a distinct clock of 500 + 10*q + c, so [1][3] must read back as 513.
            g_stAxiPriv.aau32ChipFreq[q][c] = static_cast<uint32_t>(500 + q * 10 + c);
        }
    }
    ASSERT_EQ(veko_cfg_write_init_pll(), 0);
    // Each line "qspi=0,cs=N,pll=50N\n" is 20 characters long, so 46 characters cover two whole
    // lines plus the "qspi=0" that starts the third.
    EXPECT_EQ(read_text(VEKO_PLL_FILE).substr(0, 46), "qspi=0,cs=0,pll=500\nqspi=0,cs=1,pll=501\nqspi=0");
    std::memset(g_stAxiPriv.aau32ChipFreq, 0, sizeof(g_stAxiPriv.aau32ChipFreq));
    ASSERT_EQ(veko_cfg_read_init_pll(), 0);
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[1][3], 513u);

    SetUp();
    // The web clock differs from the file's 550 for [3][2], so that chip is expected to be marked
    // as stepped down; [3][1] matches the file and is not marked.
    g_stCfgParam.aas32ChipPll[3][2] = 575;  // web clock differs: lowered in an earlier run
    g_stCfgParam.aas32ChipPll[3][1] = 550;
    write_text(VEKO_PLL_FILE,
               "qspi=3,cs=2,pll=550\n"
               "qspi=3,cs=1,pll=550\n"
               "qspi=12,cs=0,pll=500\n"
               "qspi=1,cs=4,pll=500\n"
               "qspi=2,cs=0,pll=525\n"
               "qspi=2,cs=1,pll=x\n"
               "qspi=2,cs=2,pll=525\n"
               "qspi=2,cs=3,pll=5000\n"        // outside the PLL table
               "qspi=1,cs=0,pll=25\n"
               "qspi=1,cs=1,pll=4294967295\n"
               "qspi=1,cs=2,pll=775\n"
               "qspi=1,cs=3,pll=50\n");
    const std::pair<int, int> refused[] = {{2, 1}, {2, 3}, {1, 0}, {1, 1}, {1, 2}};
    // The sentinel 1 is distinct from both zero and any real clock, so a refused line shows up as
    // an entry that was left untouched.
    for (const auto& [q, c] : refused) g_stAxiPriv.aau32ChipFreq[q][c] = 1;  // left alone
    ASSERT_EQ(veko_cfg_read_init_pll(), 0);
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[3][2], 550u);
    EXPECT_EQ(g_stAxiPriv.aas32FreqDown[3][2], 1);
    EXPECT_EQ(g_stAxiPriv.aas32FreqDown[3][1], 0);
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[0][0], 0u);  // channel 12 skipped, not wrapped
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[2][0], 525u);
    // Refused line by line: the lines after a bad one still count.
    for (const auto& [q, c] : refused) EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[q][c], 1u) << q << "," << c;
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[2][2], 525u);
    EXPECT_EQ(g_stAxiPriv.aau32ChipFreq[1][3], 50u);
    EXPECT_TRUE(log_has("/mnt/pll.txt line 6 refused\n"));
    EXPECT_TRUE(log_has("/mnt/pll.txt line 11 refused\n"));

    unlink(VEKO_PLL_FILE);
    EXPECT_EQ(veko_cfg_read_init_pll(), -1);
    EXPECT_TRUE(log_has("/mnt/pll.txt not exit\n"));

    // A single-chip run records the chip it runs.
    SetUp();
    // With only one chip in use, the writer records the selected chip [5][2] and not the first
    // chip [0][0], which holds a different clock.
    g_stAxiPriv.s32QspiUsed = 1;
    g_stAxiPriv.s32CsUsed = 1;
    g_stAxiPriv.s32QspiSel = 5;
    g_stAxiPriv.s32CsSel = 2;
    g_stAxiPriv.aau32ChipFreq[5][2] = 575;
    g_stAxiPriv.aau32ChipFreq[0][0] = 500;
    ASSERT_EQ(veko_cfg_write_init_pll(), 0);
    EXPECT_EQ(read_text(VEKO_PLL_FILE), "qspi=5,cs=2,pll=575\n");
}

// Writing twice gives a different inode, which shows the file was replaced rather than rewritten
// in place; the file is then expected to have mode 0644 and no leftover name containing "pll.txt."
// in /mnt.
TEST_F(RunState, MntFilesAreReplacedWholeNeverEditedInPlace) {
    g_stAxiPriv.s32QspiUsed = 1;
    g_stAxiPriv.s32CsUsed = 1;
    g_stAxiPriv.aau32ChipFreq[0][0] = 500;
    ASSERT_EQ(veko_cfg_write_init_pll(), 0);
    struct stat before {};
    ASSERT_EQ(stat(VEKO_PLL_FILE, &before), 0);
    ASSERT_EQ(veko_cfg_write_init_pll(), 0);
    struct stat after {};
    ASSERT_EQ(stat(VEKO_PLL_FILE, &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(after.st_mode & 0777, 0644u);
    std::vector<std::string> leftovers;
    if (DIR* dir = opendir("/mnt")) {
        while (dirent* e = readdir(dir)) {
            if (std::strstr(e->d_name, "pll.txt.") != nullptr) {
                leftovers.emplace_back(e->d_name);
            }
        }
        closedir(dir);
    }
    EXPECT_TRUE(leftovers.empty());
}

// One row of the vmc reader table: the expected return value, the chip checked, the leading stored
// entries of that chip, the list length, the chip and array counts, and an optional log text that
// must appear.
struct VmcCase {
    const char* name;
    std::string file;
    int result;
    int qspi;
    int cs;
    std::vector<uint32_t> entries;  // leading entries of the chip
    uint32_t len;
    int chips;
    int arrays;
    const char* logLine;
};

TEST_F(RunState, VmcReader) {
    // Chip qspi 5, cs 1 with 130 array indexes 0..129, two more than the 128 that can be kept.
    std::string over = "5,1,";
    for (int i = 0; i < 130; ++i) {
        over += std::to_string(i) + ",";
    }
    // Stored entries are the array index plus one, with 0 ending the list: indexes 7 and 9 are
    // stored as 8 and 10, and 383 as 384.
    const VmcCase cases[] = {
        {"no bad array", "3,2,\n", 0, 3, 2, {500, 0}, 0, 1, 0, "Leave read vmc file function\n"},
        {"two indexes", "3,2,7,9,\n", 0, 3, 2, {8, 10, 0}, 2, 1, 2, nullptr},
        {"comment and bad line", "// 3,2,\nbogus\n3,2,7,\n", 0, 3, 2, {8, 0}, 1, 1, 1,
         "vmc line = bogus, failed\n"},
        {"last field without comma", "3,2,7,9\n", 0, 3, 2, {8, 0}, 1, 1, 1, nullptr},
        {"chip out of range", "12,0,\n3,9,\n", 0, 3, 2, {0}, 0, 0, 0, "vmc line = 12,0,, chip out of range\n"},
        {"over 128", over, 0, 5, 1, {1, 2, 3}, 130, 1, 130, "qspi=5, cs=1: 130 bad arrays, only 128 kept\n"},
        {"four bytes", "3,2,", -1, 3, 2, {0}, 0, 0, 0, "vmc file size error\n"},
        // A bad array index refuses its line only: the chip is not listed, the next line is.
        {"negative index", "3,2,7,-1,\n3,1,5,\n", 0, 3, 2, {0}, 0, 1, 1,
         "vmc line = 3,2,7,-1,, array index outside 0..383, refused\n"},
        {"index beyond the chip", "3,2,384,\n3,1,5,\n", 0, 3, 2, {0}, 0, 1, 1, "array index outside 0..383"},
        {"index not a number", "3,2,x,\n3,1,5,\n", 0, 3, 2, {0}, 0, 1, 1, "array index outside 0..383"},
        {"largest index", "3,2,383,\n", 0, 3, 2, {384, 0}, 1, 1, 1, nullptr},
    };
    for (const VmcCase& c : cases) {
        // Each case resets the globals and the log, so counts and log lines do not carry over from
        // the previous case.
        SetUp();
        write_text(VEKO_VMC_FILE, c.file);
        EXPECT_EQ(veko_cfg_read_vmc_file(), c.result) << c.name;
        for (size_t i = 0; i < c.entries.size(); ++i) {
            EXPECT_EQ(g_stAxiPriv.aaau32FailArray[c.qspi][c.cs][i], c.entries[i]) << c.name << " entry " << i;
        }
        EXPECT_EQ(g_stAxiPriv.aau32FailArrayLen[c.qspi][c.cs], c.len) << c.name;
        EXPECT_EQ(g_stAxiPriv.s32VmcChipCnt, c.chips) << c.name;
        EXPECT_EQ(g_stAxiPriv.s32VmcArrayCnt, c.arrays) << c.name;
        if (c.logLine != nullptr) {
            EXPECT_TRUE(log_has(c.logLine)) << c.name;
        }
    }

    // Over the limit: entry 127 is the last written, the next chip's list is untouched
    // and the chip is marked.
    SetUp();
    write_text(VEKO_VMC_FILE, over);
    ASSERT_EQ(veko_cfg_read_vmc_file(), 0);
    // Index 127 is the 128th and last one kept, and it is stored as 127 + 1 = 128.
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[5][1][127], 128u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[5][2][0], 0u);
    // The overflow mark is one bit per chip at qspi * AXI_CS_NUM + cs, here bit 5 * AXI_CS_NUM +
    // 1.
    EXPECT_EQ(g_stAxiPriv.u64VmcOverFlow, uint64_t{1} << (5 * AXI_CS_NUM + 1));

    // A new read forgets the chip marks of the last one, not the serial bits 48..63.
    g_stAxiPriv.u64VmcOverFlow = (uint64_t{0xABCD} << 48) | (uint64_t{1} << 3);
    write_text(VEKO_VMC_FILE, "3,2,\n3,3,\n");
    ASSERT_EQ(veko_cfg_read_vmc_file(), 0);
    EXPECT_EQ(g_stAxiPriv.u64VmcOverFlow, uint64_t{0xABCD} << 48);

    // boardVer 0 chips keep 32 entries; a chip marked by interrupt failures stays out.
    SetUp();
    // With boardVer 0 the list length still reports all 130 entries, but entry 32 stays 0, so only
    // 32 are stored.
    g_stCfgParam.boardVer = 0;
    // The interrupt-failure mark on chip [3][2] keeps its line out, so only chip 5,1 is counted.
    g_stAxiPriv.aas32IrqFail[3][2] = 1;
    write_text(VEKO_VMC_FILE, over + "\n3,2,\n");
    ASSERT_EQ(veko_cfg_read_vmc_file(), 0);
    EXPECT_EQ(g_stAxiPriv.aau32FailArrayLen[5][1], 130u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[5][1][32], 0u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[3][2][0], 0u);
    EXPECT_EQ(g_stAxiPriv.s32VmcChipCnt, 1);

    unlink(VEKO_VMC_FILE);
    EXPECT_EQ(veko_cfg_read_vmc_file(), -1);
    EXPECT_TRUE(log_has("open vmc file failed!\n"));
}

// Numbers read back from the scene files and the abort record: NaN, infinity and numbers
// too large for their field are refused, and never reach an integer conversion.
TEST_F(RunState, SceneNumbersThatAreNotFiniteOrDoNotFitAreRefused) {
    // The intr file has an index line followed by one sample for each board slot; only the third
    // sample is nan.
    std::string intr = "3\n";
    for (int i = 0; i < WEB_BOARD_NUM * WEB_INTR_SLOTS; ++i) intr += i == 2 ? "nan\n" : "0.5\n";
    write_text(VEKO_INTR_FILE, intr);
    // 1e300 does not fit the uptime field, so g_s32lFirstSendJobTime stays at 0.
    write_text(VEKO_UPTIME_FILE, "1e300");
    write_text(VEKO_DIFFICULT_FILE, "5");
    // Of these five values only "1.5" at index 2 is finite and in range; every other value is
    // expected to leave its slot at 0.
    write_text(VEKO_LINECHART_FILE, R"({"data":{"total":["nan","inf","1.5","1e999","-infinity"]}})");
    // accept_num 1e300, 1e999 and 3e9 do not fit an int and are refused, as is reject_num -5; the
    // reject values 2 and 4 are kept.
    write_text(VEKO_POOLS_MINERINFO_FILE, R"({"data":{
        "minerinfo":[{"hash_rate":"nan","accept_num":1e300,"reject_num":-5},
                     {"hash_rate":"inf","accept_num":1e999,"reject_num":2}],
        "uptime":{"hash_rate":"-inf","accept_num":3e9,"reject_num":4}}})");
    ASSERT_EQ(veko_save_scene_analysis(), 0);
    const SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    EXPECT_EQ(g_s32lFirstSendJobTime, 0);
    EXPECT_FLOAT_EQ(acc.f32BoardIntr[0][1], 0.5f);
    for (const auto& board : acc.f32BoardIntr) {
        for (float v : board) ASSERT_TRUE(std::isfinite(v));
    }
    // The nan sample at slot 2 is ignored and leaves 0, while its neighbour at slot 1 keeps 0.5.
    EXPECT_FLOAT_EQ(acc.f32BoardIntr[0][2], 0.0f);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(g_f32LineChart[i], i == 2 ? 1.5 : 0.0) << i;
    EXPECT_EQ(acc.astBoard[0].f64HashRate, 0.0);
    EXPECT_EQ(acc.astBoard[1].f64HashRate, 0.0);
    EXPECT_EQ(acc.AllBoardHashRate, 0.0);
    EXPECT_EQ(acc.astBoard[0].s32Accept, 0);
    EXPECT_EQ(acc.astBoard[0].s32Reject, 0);
    EXPECT_EQ(acc.astBoard[1].s32Accept, 0);
    EXPECT_EQ(acc.astBoard[1].s32Reject, 2);
    EXPECT_EQ(acc.s32TotalAccept, 0);
    EXPECT_EQ(acc.s32TotalReject, 4);
    EXPECT_TRUE(log_has("/tmp/board_intr.txt: bad sample, ignored\n"));
    EXPECT_TRUE(log_has("/tmp/pools_minerinfo.json: accept_num 1e+300 out of range, refused\n"));

    struct AbortCase {
        const char* text;
        int qspi;
        int cs;
        long time;
    };
    // A field that is out of range or does not fit leaves the caller's -1 in place, while the
    // other fields are still read; qspi 12 and cs 4 are refused like 1e300 and -7.
    const AbortCase cases[] = {
        {R"({"qspi":2,"cs":1,"time":1e300})", 2, 1, -1},
        {R"({"qspi":2,"cs":1,"time":-1e300})", 2, 1, -1},
        {R"({"qspi":2,"cs":1,"time":1e999})", 2, 1, -1},
        {R"({"qspi":1e300,"cs":-7,"time":1234})", -1, -1, 1234},
        {R"({"qspi":12,"cs":4,"time":5})", -1, -1, 5},
    };
    for (const AbortCase& c : cases) {
        write_text(VEKO_ABORT_FILE, c.text);
        int qspi = -1;
        int cs = -1;
        long when = -1;
        // Refusing a field does not fail the call, which still returns 0.
        EXPECT_EQ(axi_save_abort_analysis(&qspi, &cs, &when), 0) << c.text;
        EXPECT_EQ(qspi, c.qspi) << c.text;
        EXPECT_EQ(cs, c.cs) << c.text;
        EXPECT_EQ(when, c.time) << c.text;
    }
}

// The stop's time is in seconds since boot (the record lives in /tmp, which a boot empties).
TEST_F(RunState, AbortRecord) {
    // The recorded time must lie between the uptime read before the save and the uptime read after
    // it.
    const long before = veko_timer_uptime_seconds();
    ASSERT_EQ(axi_save_abort(7, 3), 0);
    int qspi = -1;
    int cs = -1;
    long when = 0;
    ASSERT_EQ(axi_save_abort_analysis(&qspi, &cs, &when), 0);
    EXPECT_EQ(qspi, 7);
    EXPECT_EQ(cs, 3);
    EXPECT_GE(when, before);
    EXPECT_LE(when, veko_timer_uptime_seconds());

    // An unparsable record is logged but still returns 0 and leaves the outputs unchanged; only a
    // missing file returns -1.
    write_text(VEKO_ABORT_FILE, "{");
    qspi = -1;
    EXPECT_EQ(axi_save_abort_analysis(&qspi, &cs, &when), 0);
    EXPECT_EQ(qspi, -1);
    EXPECT_TRUE(log_has("read /tmp/abort.json msg failed to parse into JSON\n"));
    unlink(VEKO_ABORT_FILE);
    EXPECT_EQ(axi_save_abort_analysis(&qspi, &cs, &when), -1);
    EXPECT_TRUE(log_has("can't read /tmp/abort.json\n"));
}

}  // namespace
