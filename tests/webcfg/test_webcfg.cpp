// Web parameter files on a simulated board: parsers, defaults, clock step-down and restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "test_util.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_custom.h"
#include "veko_tcp.h"
#include "veko_webcfg.h"

namespace {

// Each test starts with defaults, chip version 2 and s32WebCfgCount 1, which makes the next
// analysis count as the first one after start-up; the four web files are removed.
class WebCfg : public ::testing::Test {
protected:
    void SetUp() override {
        axi_init_priv();
        g_stAxiPriv.s32QspiNum = AXI_QSPI_NUM;
        g_stAxiPriv.s32CsNum = AXI_CS_NUM;
        g_stAxiPriv.s32WebCfgCount = 1;
        g_stCfgParam = CFG_PARAM_S{};
        g_stCfgParam.chipVer = 2;
        for (const char* f : {VEKO_POOLS_FILE, VEKO_PERFORMANCE_FILE, VEKO_DYNAMIC_FILE, VEKO_NETWORK_FILE}) {
            unlink(f);
        }
        clear_log();
    }

    // Wraps the given members in the code 200 envelope that the parsers expect.
    static void pools_file(const std::string& data) {
        write_text(VEKO_POOLS_FILE, "{\"code\":200,\"data\":{" + data + "}}");
    }

    // A pool setting that a file without the member must leave alone.
    static void preset_pool() {
        // Fills every pool field with a distinct value, so a case can check that a member absent
        // or refused in the file leaves the field unchanged.
        std::strcpy(g_stCfgParam.as8PoolUrl, "old.host");
        g_stCfgParam.s32PoolPort = 1111;
        std::strcpy(g_stCfgParam.as8PoolUsr, "oldacc");
        std::strcpy(g_stCfgParam.as8Woker, "oldw");
        std::strcpy(g_stCfgParam.as8PassWord, "oldpass");
    }
};

TEST_F(WebCfg, PoolsFileMembers) {
    struct Case {
        std::string data;
        const char* host;
        int port;
        const char* usr;
        const char* worker;
        const char* pass;
    };
    // The URL is split into host and port after the scheme, and the username is split at its first
    // dot into account and worker, as "0xabc.rig7" gives "0xabc" and "rig7".
    const Case cases[] = {
        {R"("poolurl":"stratum+tcp://eu.pool.lan:4444","username":"0xabc.rig7","password":"pw")",
         "eu.pool.lan", 4444, "0xabc", "rig7", "pw"},
        // no port: the URL is ignored
        {R"("poolurl":"stratum+tcp://eu.pool.lan")", "old.host", 1111, "oldacc", "oldw", "oldpass"},
        // only the first dot splits
        {R"("username":"a.b.c")", "old.host", 1111, "a", "b.c", "oldpass"},
        // no dot: nothing changes
        {R"("username":"nodot")", "old.host", 1111, "oldacc", "oldw", "oldpass"},
        // a host longer than its buffer is refused, not cut
        {R"("poolurl":"stratum+tcp://)" + std::string(70, 'h') + R"(:1")", "old.host", 1111,
         "oldacc", "oldw", "oldpass"},
        // members of the wrong type are ignored
        {R"("poolurl":5,"username":["a.b"],"password":null)", "old.host", 1111, "oldacc", "oldw", "oldpass"},
    };
    // Each case starts from a reset state with the preset pool values before the pools file is
    // analysed.
    for (const Case& c : cases) {
        SetUp();
        preset_pool();
        pools_file(c.data);
        ASSERT_EQ(axi_cfg_file_analysis(VEKO_POOLS_FILE), 0) << c.data;
        EXPECT_STREQ(g_stCfgParam.as8PoolUrl, c.host) << c.data;
        EXPECT_EQ(g_stCfgParam.s32PoolPort, c.port) << c.data;
        EXPECT_STREQ(g_stCfgParam.as8PoolUsr, c.usr) << c.data;
        EXPECT_STREQ(g_stCfgParam.as8Woker, c.worker) << c.data;
        EXPECT_STREQ(g_stCfgParam.as8PassWord, c.pass) << c.data;
    }
}

// ETH and ETC are kept as they are, any other text is taken as ETH; the first analysis after
// start-up also sets the DAG's currency.
TEST_F(WebCfg, PoolsCurrencyIsEthOrEtcAndFollowsTheDagOnlyAtFirstAnalysis) {
    struct Case {
        const char* text;
        const char* taken;
    };
    // Only the exact texts "ETH" and "ETC" are kept; lower case, empty text and a trailing space
    // all become "ETH".
    const Case cases[] = {
        {"ETH", "ETH"}, {"ETC", "ETC"}, {"BTC", "ETH"}, {"etc", "ETH"}, {"", "ETH"}, {"ETC ", "ETH"},
    };
    for (const Case& c : cases) {
        SetUp();
        std::strcpy(g_stCfgParam.as8DagCurrency, "XXX");
        pools_file(std::string(R"("currency":")") + c.text + "\"");
        ASSERT_EQ(axi_cfg_file_analysis(VEKO_POOLS_FILE), 0);
        EXPECT_STREQ(g_stCfgParam.as8Currency, c.taken) << c.text;
        EXPECT_STREQ(g_stCfgParam.as8DagCurrency, c.taken) << c.text;

        // A later analysis with the same currency keeps running (no reboot line).
        g_stAxiPriv.s32WebCfgCount = 2;
        // The count of 2 makes this a later analysis: the currency is the same as the DAG's, so
        // the test expects no "differs from the DAG's" log line.
        ASSERT_EQ(axi_cfg_file_analysis(VEKO_POOLS_FILE), 0);
        EXPECT_STREQ(g_stCfgParam.as8Currency, c.taken) << c.text;
        EXPECT_FALSE(log_has("differs from the DAG's")) << c.text;
    }
    // A null buffer returns -1 and is logged.
    EXPECT_EQ(axi_cfg_parse_currency(nullptr), -1);
    EXPECT_TRUE(log_has("currency context buf is null\n"));
}

TEST_F(WebCfg, MissingPoolsFileGetsTheDefaultsOfTheCustomerType) {
    char mac[18] = {};
    // The MAC is "xx:xx:xx:xx:xx:xx" in 17 characters plus a terminating zero, so it fits the
    // 18-byte buffer.
    ASSERT_EQ(veko_tcp_get_mac("eth0", mac), 0);
    // Offsets 12 and 15 are the last two octets, so a MAC ending in 44:55 gives the worker
    // "ws44s55".
    const std::string macWorker = std::string("ws") + std::string(mac + 12, 2) + "s" + std::string(mac + 15, 2);
    struct Case {
        int type;
        std::string url;
        std::string username;
        const char* currency;
        const char* host;
        int port;
    };
    // Type 0 gets the factory URL, the factory wallet with ".sysworker01", ETH and port 6688; type
    // 1 gets its list entries, the worker derived from the MAC, ETC and port 8008.
    const Case cases[] = {
        {0, VEKO_FACTORY_POOL_URL, std::string(VEKO_FACTORY_WALLET) + ".sysworker01", "ETH",
         "pool.vekopool.lan", 6688},
        {1, g_astCustom1List[1].as8Value, std::string(g_astCustom1List[2].as8Value) + "." + macWorker,
         "ETC", "pool.vekopool.lan", 8008},
    };
    for (const Case& c : cases) {
        SetUp();
        std::strcpy(g_stCfgParam.as8PoolUrl, "stale");
        // "stale" must be overwritten by the defaults of the customer type, because no pools file
        // exists.
        g_stAxiPriv.s32CustomType = c.type;
        ASSERT_EQ(axi_cfg_file_analysis(VEKO_POOLS_FILE), 0);
        CJsonPtr root = read_json(VEKO_POOLS_FILE);
        ASSERT_TRUE(root) << c.type;
        EXPECT_EQ(cJSON_GetObjectItem(root.get(), "code")->valueint, 200);
        const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
        EXPECT_EQ(cJSON_GetObjectItem(data, "poolurl")->valuestring, c.url);
        EXPECT_EQ(cJSON_GetObjectItem(data, "username")->valuestring, c.username);
        EXPECT_STREQ(cJSON_GetObjectItem(data, "password")->valuestring, VEKO_POOL_PASSWORD_PLACEHOLDER);
        EXPECT_STREQ(cJSON_GetObjectItem(data, "currency")->valuestring, c.currency);
        EXPECT_STREQ(g_stCfgParam.as8PoolUrl, c.host);
        EXPECT_EQ(g_stCfgParam.s32PoolPort, c.port);
        EXPECT_EQ(c.username, std::string(g_stCfgParam.as8PoolUsr) + "." + g_stCfgParam.as8Woker);
        EXPECT_STREQ(g_stCfgParam.as8Currency, c.currency);
        EXPECT_STREQ(g_stCfgParam.as8DagCurrency, c.currency);
        EXPECT_TRUE(log_has("open /mnt/etc/page_pools_params.json file failed, create cfg_pool file\n"));
        // The file the defaults wrote reads back to the same setting.
        CFG_PARAM_S written = g_stCfgParam;
        // Parsing the file that the defaults wrote, into cleared globals, must give the same host
        // and worker.
        g_stCfgParam = CFG_PARAM_S{};
        ASSERT_EQ(axi_cfg_file_analysis(VEKO_POOLS_FILE), 0);
        EXPECT_STREQ(g_stCfgParam.as8PoolUrl, written.as8PoolUrl);
        EXPECT_STREQ(g_stCfgParam.as8Woker, written.as8Woker);
    }

    SetUp();
    std::strcpy(g_stCfgParam.as8PoolUrl, "stale");
    // An unknown customer type gets a pools file whose data object is empty, and the pool host is
    // cleared to "".
    g_stAxiPriv.s32CustomType = 5;
    ASSERT_EQ(axi_cfg_file_analysis(VEKO_POOLS_FILE), 0);
    CJsonPtr root = read_json(VEKO_POOLS_FILE);
    ASSERT_TRUE(root);
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(root.get(), "data")), 0);
    EXPECT_STREQ(g_stCfgParam.as8PoolUrl, "");  // cleared for a missing file
}

TEST_F(WebCfg, UnreadableFilesAreReplacedByDefaults) {
    // The padding makes the body larger than VEKO_WEB_FILE_MAX, so it is refused by size even
    // though it is valid JSON.
    const std::string big = R"({"code":200,"data":{"poolurl":"stratum+tcp://big.lan:1","pad":")" +
                            std::string(VEKO_WEB_FILE_MAX, 'x') + "\"}}";
    // Invalid JSON, a file without data, and an oversized file are each replaced by the type 0
    // factory defaults.
    const char* bodies[] = {"{not json", R"({"code":200})", big.c_str()};
    for (const char* body : bodies) {
        SetUp();
        write_text(VEKO_POOLS_FILE, body);
        ASSERT_EQ(axi_cfg_file_analysis(VEKO_POOLS_FILE), 0);
        EXPECT_STREQ(g_stCfgParam.as8PoolUrl, "pool.vekopool.lan");
        CJsonPtr root = read_json(VEKO_POOLS_FILE);
        ASSERT_TRUE(root);
        EXPECT_STREQ(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "data"), "poolurl")->valuestring,
                     VEKO_FACTORY_POOL_URL);
    }
    EXPECT_TRUE(log_has("is larger than 1023 bytes, refused\n"));
}

TEST_F(WebCfg, PerformanceClocks) {
    struct Case {
        int chipVer;
        const char* data;
        // A pointer to member selects the field that is checked, and null selects as32QspiPll[3].
        int32_t CFG_PARAM_S::*field;  // s32Pll, or null for channel 3's clock
        int expected;
    };
    // With selectChannel 1, channel 3's mode 2 gives 350 and the top-level mode 9 is not used;
    // with mode 4 the clock is 550 for version 2 and 425 for version 1.
    const Case cases[] = {
        {2, R"("selectChannel":1,"ch3":{"mode":2,"status":0},"mode":9)", nullptr, 350},
        {2, R"("selectChannel":0,"mode":4)", &CFG_PARAM_S::s32Pll, 550},
        {1, R"("selectChannel":0,"mode":4)", &CFG_PARAM_S::s32Pll, 425},
        {3, R"("selectChannel":0,"mode":4)", &CFG_PARAM_S::s32Pll, 777},  // unknown version: unchanged
        {2, R"("selectChannel":0,"mode":1e9)", &CFG_PARAM_S::s32Pll, 777},  // refused mode
    };
    for (const Case& c : cases) {
        SetUp();
        g_stCfgParam.chipVer = c.chipVer;
        g_stCfgParam.s32Pll = 777;
        write_text(VEKO_PERFORMANCE_FILE, std::string("{\"code\":200,\"data\":{") + c.data + "}}");
        ASSERT_EQ(axi_cfg_file_analysis(VEKO_PERFORMANCE_FILE), 0);
        const int got = c.field != nullptr ? g_stCfgParam.*c.field : g_stCfgParam.as32QspiPll[3];
        EXPECT_EQ(got, c.expected) << c.data << " ver " << c.chipVer;
    }
    // "hiccupless" is a string, and the text "false" is expected to clear the flag.
    write_text(VEKO_PERFORMANCE_FILE, R"({"code":200,"data":{"hiccupless":"false"}})");
    g_stCfgParam.s32Hiccupless = 1;
    ASSERT_EQ(axi_cfg_file_analysis(VEKO_PERFORMANCE_FILE), 0);
    EXPECT_EQ(g_stCfgParam.s32Hiccupless, 0);
}

// On first start, one analysis writes the default performance, dynamic and pools files and raises
// s32WebCfgCount from 1 to 2.
TEST_F(WebCfg, WebAnalysisCreatesAllThreeDefaultFiles) {
    ASSERT_EQ(axi_cfg_web_analysis(), 0);
    EXPECT_EQ(g_stAxiPriv.s32WebCfgCount, 2);
    CJsonPtr perf = read_json(VEKO_PERFORMANCE_FILE);
    ASSERT_TRUE(perf);
    const cJSON* data = cJSON_GetObjectItem(perf.get(), "data");
    for (int i = 0; i < AXI_QSPI_NUM; ++i) {
        const cJSON* ch = cJSON_GetObjectItem(data, ("ch" + std::to_string(i)).c_str());
        ASSERT_TRUE(cJSON_IsObject(ch)) << i;
        EXPECT_EQ(cJSON_GetObjectItem(ch, "mode")->valueint, 4);
        EXPECT_EQ(cJSON_GetObjectItem(ch, "status")->valueint, 0);
    }
    EXPECT_STREQ(cJSON_GetObjectItem(data, "hiccupless")->valuestring, "true");
    EXPECT_STREQ(cJSON_GetObjectItem(data, "current_mode")->valuestring, "Performance");
    EXPECT_EQ(g_stCfgParam.s32MinerMode, 4);
    EXPECT_EQ(g_stCfgParam.s32Hiccupless, 1);
    CJsonPtr dyn = read_json(VEKO_DYNAMIC_FILE);
    ASSERT_TRUE(dyn);
    // The dynamic file holds one entry for each chip, AXI_QSPI_NUM * AXI_CS_NUM in all.
    EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(dyn.get(), "data")), AXI_QSPI_NUM * AXI_CS_NUM);

    // The second start reads the files it wrote.
    write_text(VEKO_DYNAMIC_FILE, R"({"code":200,"data":{"c9":600,"c47":575,"c3":-5}})");
    // Key c9 maps to [2][1] and c47 to [11][3], so the index is qspi * 4 + cs; the negative c3
    // leaves [0][3] at 0.
    clear_log();
    ASSERT_EQ(axi_cfg_web_analysis(), 0);
    EXPECT_TRUE(log_has("cfg file read:\n"));
    EXPECT_EQ(g_stCfgParam.aas32ChipPll[2][1], 600);
    EXPECT_EQ(g_stCfgParam.aas32ChipPll[11][3], 575);
    EXPECT_EQ(g_stCfgParam.aas32ChipPll[0][3], 0);
    EXPECT_TRUE(log_has("*****dynamic pll qspi=2, cs=1, pll_freq=600 Mhz\n"));
}

// Returns the chip's clock from the dynamic file, or -1 when that entry is not a number.
int dynamic_value(int chip) {
    CJsonPtr root = read_json(VEKO_DYNAMIC_FILE);
    const cJSON* item = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "data"), ("c" + std::to_string(chip)).c_str());
    return cJSON_IsNumber(item) ? item->valueint : -1;
}

TEST_F(WebCfg, ClockStepDownStopsAtTheChipLimit) {
    // The analysis creates the default dynamic file that the step-downs below rewrite.
    ASSERT_EQ(axi_cfg_file_analysis(VEKO_DYNAMIC_FILE), 0);
    g_stCfgParam.aas32ChipPll[2][1] = 575;
    // The clock steps down 25 MHz, from 575 to 550; a chip already at the version 2 limit of 550
    // fails with -1 and the file is left unchanged.
    ASSERT_EQ(axi_cfg_write_dynamic_file(2, 1), 0);
    EXPECT_EQ(dynamic_value(9), 550);
    EXPECT_TRUE(log_has("down freq qspi=2, cs=1 to 550Mhz\n"));

    g_stCfgParam.aas32ChipPll[2][1] = 550;
    EXPECT_EQ(axi_cfg_write_dynamic_file(2, 1), -1);
    EXPECT_TRUE(log_has("################# qspi:2, cs:1, chip limit pll 550Mhz fail !\n"));
    EXPECT_EQ(dynamic_value(9), 550);

    // Version 1 chips go down to 400 MHz.
    g_stCfgParam.chipVer = 1;
    // For version 1 the step from 425 reaches that version's limit of 400.
    g_stCfgParam.aas32ChipPll[0][0] = 425;
    ASSERT_EQ(axi_cfg_write_dynamic_file(0, 0), 0);
    EXPECT_EQ(dynamic_value(0), 400);

    // get_limit_pll gives -1 for version -1 and -2 for version 7, and the writer then fails with
    // -1 and logs.
    g_stCfgParam.chipVer = -1;
    EXPECT_EQ(axi_cfg_get_limit_pll(), -1);
    g_stCfgParam.chipVer = 7;
    EXPECT_EQ(axi_cfg_get_limit_pll(), -2);
    EXPECT_TRUE(log_has("get illegal chip ver number: 7\n"));
    EXPECT_EQ(axi_cfg_write_dynamic_file(0, 1), -1);
    EXPECT_TRUE(log_has("get limit pll failed when write dynamic file\n"));

    g_stCfgParam.chipVer = 2;
    g_stCfgParam.aas32ChipPll[0][1] = 600;
    unlink(VEKO_DYNAMIC_FILE);
    // A missing dynamic file makes the step-down return -1 without creating the file, even though
    // the log line says it will create it.
    EXPECT_EQ(axi_cfg_write_dynamic_file(0, 1), -1);
    EXPECT_TRUE(log_has("open /mnt/etc/page_dynamic_params.json file failed, create page_dynamic_params file\n"));
    EXPECT_FALSE(file_exists(VEKO_DYNAMIC_FILE));
}

// Restore writes the chip's current clock back to the dynamic file only when aas32FreqDown marks
// the chip, and then clears the mark.
TEST_F(WebCfg, ClockRestoreOnlyWhenFlagged) {
    write_text(VEKO_DYNAMIC_FILE, R"({"code":200,"data":{"c9":525}})");
    g_stAxiPriv.aau32ChipFreq[2][1] = 575;
    ASSERT_EQ(axi_cfg_restore_dynamic_file(2, 1), 0);
    EXPECT_EQ(dynamic_value(9), 525);  // not flagged

    g_stAxiPriv.aas32FreqDown[2][1] = 1;
    ASSERT_EQ(axi_cfg_restore_dynamic_file(2, 1), 0);
    EXPECT_EQ(dynamic_value(9), 575);
    EXPECT_EQ(g_stAxiPriv.aas32FreqDown[2][1], 0);
    EXPECT_TRUE(log_has("up freq qspi=2, cs=1 to 575Mhz\n"));

    // When the JSON is broken, the restore fails with -1 and the mark stays set for a later try.
    write_text(VEKO_DYNAMIC_FILE, "{broken");
    g_stAxiPriv.aas32FreqDown[2][1] = 1;
    EXPECT_EQ(axi_cfg_restore_dynamic_file(2, 1), -1);
    EXPECT_TRUE(log_has("restore cfg_dynamic json failed\n"));
    EXPECT_EQ(g_stAxiPriv.aas32FreqDown[2][1], 1);
}

// A missing file returns -1 and leaves s32DefaultNet at 0; mode "default" sets it to 1, and
// "static" clears it again.
TEST_F(WebCfg, NetworkFileSetsDefaultNet) {
    EXPECT_EQ(veko_network_file_analysis(VEKO_NETWORK_FILE), -1);
    EXPECT_TRUE(log_has("not find /mnt/etc/page_network_params.json file\n"));
    EXPECT_EQ(g_stAxiPriv.s32DefaultNet, 0);
    write_text(VEKO_NETWORK_FILE, R"({"code":200,"data":{"mode":"default"}})");
    ASSERT_EQ(veko_network_file_analysis(VEKO_NETWORK_FILE), 0);
    EXPECT_EQ(g_stAxiPriv.s32DefaultNet, 1);
    write_text(VEKO_NETWORK_FILE, R"({"code":200,"data":{"mode":"static"}})");
    ASSERT_EQ(veko_network_file_analysis(VEKO_NETWORK_FILE), 0);
    EXPECT_EQ(g_stAxiPriv.s32DefaultNet, 0);
}

}  // namespace
