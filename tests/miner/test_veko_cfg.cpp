// Engineering switches and the customer file, on a simulated board (/mnt is the board's).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <string>

#include "veko_cfg.h"
#include "veko_custom.h"
#include "test_support.h"

namespace {

// A copy of the settings table taken at static initialisation, before any test changes it, so
// SetUp can restore the defaults.
const std::array<CFG_LIST_S, CFG_LIST_NUM> kDefaultTable = [] {
    std::array<CFG_LIST_S, CFG_LIST_NUM> t{};
    std::copy(std::begin(g_astCfgList), std::end(g_astCfgList), t.begin());
    return t;
}();

// The same kind of copy, for the customer table.
const std::array<CFG_LIST_S, CUSTOM1_LIST_NUM> kDefaultCustom = [] {
    std::array<CFG_LIST_S, CUSTOM1_LIST_NUM> t{};
    std::copy(std::begin(g_astCustom1List), std::end(g_astCustom1List), t.begin());
    return t;
}();

constexpr const char* kCfgPath = "/mnt/etc/cfg_sys.txt";

class CfgTest : public ::testing::Test {
protected:
    // Restores both tables, zeroes the parsed settings and deletes both files. Every test, and
    // every case that calls SetUp again, starts from the built-in defaults with no files present.
    void SetUp() override {
        std::copy(kDefaultTable.begin(), kDefaultTable.end(), g_astCfgList);
        std::copy(kDefaultCustom.begin(), kDefaultCustom.end(), g_astCustom1List);
        g_stCfgParam = CFG_PARAM_S{};
        unlink(kCfgPath);
        unlink(VEKO_CUSTOM_FILE);
    }
};

TEST_F(CfgTest, EmptyFileGivesDefaults) {
    // An empty file is enough for the reader to fill every field from its table defaults, even
    // though SetUp left the struct zeroed.
    write_file(kCfgPath, "");
    ASSERT_EQ(veko_cfg_analysis(kCfgPath), 0);
    const CFG_PARAM_S& p = g_stCfgParam;
    // The field values are copied into pairs, so a failure can only report the index of the wrong
    // field, not its name.
    const std::array<std::pair<int32_t, int32_t>, 21> expected = {{
        {p.frameNum, 2}, {p.boardVer, 1}, {p.chipVer, 2}, {p.enablePoll, 0},
        {p.enableQuickJob, 1}, {p.enablePll, 1}, {p.enablePlDag, 1}, {p.enableFullDag, 1},
        {p.enableCycleDag, 0}, {p.dynamicTimer, 90}, {p.enableDynamicPll, 0}, {p.enableWdt, 0},
        {p.peLevel, 0}, {p.enableSelfCheck, 1}, {p.enableReCheckAll, 1}, {p.enableFullMode, 0},
        {p.abortType, 0}, {p.abortQspi, 0}, {p.abortCs, 0}, {p.startPe, 0}, {p.endPe, 11},
    }};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, expected[i].second) << "field " << i;
    }
    EXPECT_STREQ(p.as8Currency, "ETH");
    EXPECT_STREQ(p.as8DagCurrency, "ETH");
}

// Every switch has its range: a value outside it, or not a whole decimal number, is refused
// with a log line and the switch keeps its default.
TEST_F(CfgTest, SwitchesOutsideTheirRangeAreRefusedAndKeepTheirDefault) {
    struct Case {
        const char* line;
        // A pointer to a member lets one loop check whichever field a case names.
        int32_t CFG_PARAM_S::*field;
        int32_t expected;
        bool refused;
    };
    // Only whole decimal numbers within each switch's range are accepted. "0x1", "7x", "abc", an
    // empty value and a value too large for int32 are all refused, and blanks around key and value
    // are trimmed. boardVer accepts 0 but refuses 3, and abortQspi accepts 11 but refuses 12.
    const Case cases[] = {
        {"enablePoll=2", &CFG_PARAM_S::enablePoll, 0, true},  // would leave no result path
        {"enablePoll=1", &CFG_PARAM_S::enablePoll, 1, false},
        {"enablePoll=0x1", &CFG_PARAM_S::enablePoll, 0, true},
        {"enableQuickJob=-1", &CFG_PARAM_S::enableQuickJob, 1, true},
        {"  enableWdt  =  1  ", &CFG_PARAM_S::enableWdt, 1, false},
        {"enableCycleDag=1 ", &CFG_PARAM_S::enableCycleDag, 1, false},
        {"enableFullDag=5", &CFG_PARAM_S::enableFullDag, 1, true},
        {"dynamicTimer=abc", &CFG_PARAM_S::dynamicTimer, 90, true},
        {"dynamicTimer=0", &CFG_PARAM_S::dynamicTimer, 90, true},
        {"dynamicTimer=8640", &CFG_PARAM_S::dynamicTimer, 8640, false},
        {"endPe=7x", &CFG_PARAM_S::endPe, 11, true},
        {"endPe=7", &CFG_PARAM_S::endPe, 7, false},
        {"startPe=12", &CFG_PARAM_S::startPe, 0, true},
        {"abortQspi=-3", &CFG_PARAM_S::abortQspi, 0, true},
        {"abortQspi=11", &CFG_PARAM_S::abortQspi, 11, false},
        {"abortQspi=12", &CFG_PARAM_S::abortQspi, 0, true},
        {"abortCs=4", &CFG_PARAM_S::abortCs, 0, true},
        {"abortType=3", &CFG_PARAM_S::abortType, 0, true},
        {"peLevel=96", &CFG_PARAM_S::peLevel, 96, false},
        {"peLevel=99999999999999", &CFG_PARAM_S::peLevel, 0, true},
        {"boardVer=3", &CFG_PARAM_S::boardVer, 1, true},
        {"boardVer=0", &CFG_PARAM_S::boardVer, 0, false},
        {"chipVer=0", &CFG_PARAM_S::chipVer, 2, true},
        {"frameNum=0", &CFG_PARAM_S::frameNum, 2, true},
        {"frameNum=", &CFG_PARAM_S::frameNum, 2, true},
    };
    // The path of this binary's own log, truncated before each case so the refusal count covers
    // only that case.
    const std::string log = std::string("/tmp/log/") + program_invocation_short_name + ".log";
    for (const Case& c : cases) {
        SetUp();
        write_file(log, "");
        write_file(kCfgPath, "# switches\n" + std::string(c.line) + "\n");
        veko_cfg_analysis(kCfgPath);
        EXPECT_EQ(g_stCfgParam.*c.field, c.expected) << c.line;
        // Each refused case must log exactly one refusal line, and each accepted case none.
        EXPECT_EQ(count_of(read_file(log), "/mnt/etc/cfg_sys.txt line 2: invalid "), c.refused ? 1u : 0u)
            << c.line << "\n" << read_file(log);
    }
}

TEST_F(CfgTest, KeysMatchExactlyAndLaterLinesWin) {
    // Keys are case-sensitive, so "Currency" and "enablewdt" are ignored. A line without '=' or
    // with an empty key is skipped, and the later boardVer=2 beats boardVer=0. The CR and the
    // blanks around "currency = ETC" are stripped, and the dag currency follows the currency.
    write_file(kCfgPath,
               "Currency=ETC\n"
               "enablewdt=1\n"
               "no equals sign\n"
               "=5\n"
               "boardVer=0\n"
               "boardVer=2\n"
               "currency = ETC\r\n");
    veko_cfg_analysis(kCfgPath);
    EXPECT_EQ(g_stCfgParam.enableWdt, 0);
    EXPECT_EQ(g_stCfgParam.boardVer, 2);
    EXPECT_STREQ(g_stCfgParam.as8Currency, "ETC");
    EXPECT_STREQ(g_stCfgParam.as8DagCurrency, "ETC");
}

// A refused value is as good as a missing one: the earlier value of the key stays, in the
// same file and across a reload.
TEST_F(CfgTest, ReloadKeepsValuesOfMissingOrRefusedKeysAndMissingFile) {
    // The refused enableWdt=2 leaves the 1 from the line before it.
    write_file(kCfgPath, "enableWdt=1\nenableWdt=2\nendPe=5\n");
    veko_cfg_analysis(kCfgPath);
    ASSERT_EQ(g_stCfgParam.enableWdt, 1);

    // endPe=12 is refused and keeps 5, while BTC is not kept: any currency other than ETC becomes
    // ETH.
    write_file(kCfgPath, "endPe=12\ncurrency=BTC\n");
    veko_cfg_analysis(kCfgPath);
    EXPECT_EQ(g_stCfgParam.enableWdt, 1);
    EXPECT_EQ(g_stCfgParam.endPe, 5);
    EXPECT_STREQ(g_stCfgParam.as8Currency, "ETH");

    write_file(kCfgPath, "endPe=6\n");
    veko_cfg_analysis(kCfgPath);
    EXPECT_EQ(g_stCfgParam.enableWdt, 1);
    EXPECT_EQ(g_stCfgParam.endPe, 6);

    // A missing file changes nothing that was loaded before.
    unlink(kCfgPath);
    veko_cfg_analysis(kCfgPath);
    EXPECT_EQ(g_stCfgParam.enableWdt, 1);
    EXPECT_EQ(g_stCfgParam.endPe, 6);
}

// A line longer than the 128-byte line buffer is one line: its tail must never be
// parsed as a line of its own.
TEST_F(CfgTest, LongLineIsNotSplitIntoTwoLines) {
    // padded is longer than the 128-byte buffer and must still give frameNum 7. In tailTrap,
    // "peLevel=" plus CFG_LINE_BUF - 9 x's fills the buffer exactly, so "enableWdt=1" starts where
    // a reader that split lines at the buffer size would begin a new line. huge is longer than
    // CFG_LINE_MAX and is refused as a whole, yet the endPe line after it must still be read.
    std::string padded = "frameNum=" + std::string(140, ' ') + "7";
    std::string tailTrap = "peLevel=" + std::string(CFG_LINE_BUF - 1 - 8, 'x') + "enableWdt=1";
    std::string huge = "startPe=" + std::string(CFG_LINE_MAX + 10, '1') + "\nendPe=9";
    write_file(kCfgPath, padded + "\n" + tailTrap + "\n" + huge + "\n");
    veko_cfg_analysis(kCfgPath);
    EXPECT_EQ(g_stCfgParam.frameNum, 7);
    EXPECT_EQ(g_stCfgParam.enableWdt, 0);
    EXPECT_EQ(g_stCfgParam.peLevel, 0);
    EXPECT_EQ(g_stCfgParam.startPe, 0);  // refused whole
    EXPECT_EQ(g_stCfgParam.endPe, 9);
}

TEST_F(CfgTest, CurrencyIsEthOrEtc) {
    // Only the exact text "ETC" is kept: another coin, lowercase "eth" and an over-long value all
    // give ETH. The last table entry shows it too.
    for (const std::string& value : {std::string("BTC"), std::string("eth"), std::string(60, 'E')}) {
        write_file(kCfgPath, "currency=" + value + "\n");
        veko_cfg_analysis(kCfgPath);
        EXPECT_STREQ(g_stCfgParam.as8Currency, "ETH") << value;
        EXPECT_STREQ(g_astCfgList[CFG_LIST_NUM - 1].as8Value, "ETH") << value;
    }
    write_file(kCfgPath, "currency=ETC\n");
    veko_cfg_analysis(kCfgPath);
    EXPECT_STREQ(g_stCfgParam.as8Currency, "ETC");
    EXPECT_STREQ(g_stCfgParam.as8DagCurrency, "ETC");
}

TEST_F(CfgTest, CustomerFile) {
    // With no customer file, the call returns 0 and changes nothing.
    EXPECT_EQ(veko_custom_analysis(), 0);  // absent

    // Without a "type" key, the file returns 0, and the url entry keeps its default.
    write_file(VEKO_CUSTOM_FILE, "kind=1\nurl=stratum+tcp://other:1\n");
    EXPECT_EQ(veko_custom_analysis(), 0);
    EXPECT_STREQ(g_astCustom1List[1].as8Value, kDefaultCustom[1].as8Value);

    write_file("/mnt/etc/page_pools_params.json", "{}");
    // Blanks around the '=' are trimmed. The later type=7 does not replace the 1, and type 1
    // deletes the pools JSON file.
    write_file(VEKO_CUSTOM_FILE, "type=1\nurl = stratum+tcp://mine.lan:3333\nuser=0xabc\ntype=7\n");
    EXPECT_EQ(veko_custom_analysis(), 1);
    EXPECT_STREQ(g_astCustom1List[0].as8Value, "1");
    EXPECT_STREQ(g_astCustom1List[1].as8Value, "stratum+tcp://mine.lan:3333");
    EXPECT_STREQ(g_astCustom1List[2].as8Value, "0xabc");
    EXPECT_NE(access("/mnt/etc/page_pools_params.json", F_OK), 0);

    write_file("/mnt/etc/page_pools_params.json", "{}");
    // Type 2 returns 2 and leaves the pools JSON file in place.
    write_file(VEKO_CUSTOM_FILE, "type=2\n");
    EXPECT_EQ(veko_custom_analysis(), 2);
    EXPECT_EQ(access("/mnt/etc/page_pools_params.json", F_OK), 0);
}

}  // namespace
