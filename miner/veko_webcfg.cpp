/*
 * Loads the three web parameter files (pools, performance and per-chip clocks) into g_stCfgParam,
 * and rewrites a file with defaults when it is missing, unreadable or fails to parse.
 * axi_cfg_web_analysis raises g_stAxiPriv.s32WebCfgCount before handling any file, and
 * axi_cfg_file_analysis picks a parser or default writer from the path, so the currency check sees
 * the count of the current pass. The clock file is also edited in place when a chip is stepped
 * down or restored. veko_save_scene writes the statistics of g_solutionAccount to scene files, and
 * veko_save_scene_analysis reads them back in the same formats. A small JSON record keeps the
 * location of an abort.
 */
#include "veko_webcfg.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "hwkit.h"
#include "owners.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_custom.h"
#include "veko_qspi.h"
#include "veko_timer.h"
#include "veko_tcp.h"
#include "veko_web.h"

// The factory wallet must be exactly 42 characters at compile time; it becomes the account half of
// the default username.
static_assert(std::string_view(VEKO_FACTORY_WALLET).size() == 42);

namespace {

// Even mode 100 times VEKO_PLL_STEP plus the largest base (450) stays small, so the clock sums in
// parse_performance cannot overflow.
constexpr int kMaxMinerMode = 100;  // keeps mode x 25 + base far inside int

enum class WebFile { Pools, Performance, Dynamic, Unknown };

// The kind comes from a substring anywhere in the path, tested in this order;
// axi_cfg_file_analysis refuses a path that matches none.
WebFile web_file_kind(const char* path) {
    if (std::strstr(path, "page_pools_params") != nullptr) {
        return WebFile::Pools;
    }
    if (std::strstr(path, "page_performance_params") != nullptr) {
        return WebFile::Performance;
    }
    if (std::strstr(path, "page_dynamic_params") != nullptr) {
        return WebFile::Dynamic;
    }
    return WebFile::Unknown;
}

// Member names "c0".."c47" and "ch0".."ch11".
std::string member_key(const char* prefix, int n) {
    char key[16];
    std::snprintf(key, sizeof(key), "%s%d", prefix, n);
    return key;
}

// Gives nullptr both when the key is absent and when it holds another type, so callers treat a
// wrong type as missing.
const char* json_text(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
}

// The same rule for numbers; the item itself is returned, so callers choose valueint or
// valuedouble.
const cJSON* json_number(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? item : nullptr;
}

// {"code": 200, "data": data}, printed formatted and written to path.
int write_web_file(const char* path, CJsonPtr data, std::string& text) {
    // data is moved into root only after root exists, so on an early return the CJsonPtr still
    // frees it; text keeps the printed document for the caller's log.
    CJsonPtr root(cJSON_CreateObject());
    if (!root || !data) {
        return -1;
    }
    cJSON_AddNumberToObject(root.get(), "code", 200);
    cJSON_AddItemToObject(root.get(), "data", data.release());
    CJsonText printed(cJSON_Print(root.get()));
    if (!printed) {
        return -1;
    }
    text = printed.get();
    return veko_cfg_write_file(path, text.data(), text.size());
}

void set_text(char* dst, size_t size, const char* src) {
    veko_cfg_copy_text(dst, size, src);
}

// --- pools -----------------------------------------------------------------------------

int parse_pools(const char* text) {
    // A text that is not JSON, or has no "data" object, returns -1, and the caller then overwrites
    // the file with defaults.
    CJsonPtr root(cJSON_Parse(text));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_pool json failed\n");
        return -1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsObject(data)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_pool data failed\n");
        return -1;
    }
    // This loop only logs wrong types; the json_text lookups below then skip those members.
    for (const char* key : {"poolurl", "currency", "username", "password"}) {
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(data, key);
        if (item != nullptr && !cJSON_IsString(item)) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_pool %s is not a text, ignored\n", key);
        }
    }
    // Each member is applied on its own: a missing member leaves the current setting, and the
    // result is still 0 when the URL or user text is refused.
    if (const char* url = json_text(data, "poolurl")) {
        axi_cfg_parse_url(url);
    }
    if (const char* currency = json_text(data, "currency")) {
        axi_cfg_parse_currency(currency);
    }
    if (const char* usr = json_text(data, "username")) {
        axi_cfg_parse_usr(usr);
    }
    if (const char* pass = json_text(data, "password")) {
        set_text(g_stCfgParam.as8PassWord, sizeof(g_stCfgParam.as8PassWord), pass);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "parse pass:%s\n", g_stCfgParam.as8PassWord);
    }
    return 0;
}

// A linear search of the customer list. An absent key gives an empty text rather than nullptr, so
// the std::string assignments in write_pools_defaults stay valid.
const char* custom1_value(const char* key) {
    for (const CFG_LIST_S& entry : g_astCustom1List) {
        if (std::strcmp(entry.as8Key, key) == 0) {
            return entry.as8Value;
        }
    }
    return "";
}

// Worker of a customer-type-1 board: "ws", fifth MAC group, "s", sixth MAC group.
std::string custom1_worker() {
    // This initial text stays when the MAC read fails.
    char mac[18] = "00:00:00:00:00:00";
    veko_tcp_get_mac("eth0", mac);
    char worker[8];
    // Offsets 12 and 15 are the fifth and sixth groups of "aa:bb:cc:dd:ee:ff". For a MAC ending
    // "4a:7c" the worker is "ws4as7c": seven characters plus the terminator, which fills the
    // buffer exactly.
    std::snprintf(worker, sizeof(worker), "ws%.2ss%.2s", mac + 12, mac + 15);
    return worker;
}

// Type 0 takes the factory pool, and type 1 the customer list with ETC; any other type writes an
// empty "data" object and leaves the pool settings as they are. For types 0 and 1 the same values
// go to the file and into g_stCfgParam, the username being the account, a dot and the worker.
int write_pools_defaults(const char* path) {
    CFG_PARAM_S& p = g_stCfgParam;
    CJsonPtr data(cJSON_CreateObject());
    if (!data) {
        return -1;
    }
    const int type = g_stAxiPriv.s32CustomType;
    std::string url;
    std::string account;
    std::string worker;
    const char* currency = "ETH";
    if (type == 0) {
        url = VEKO_FACTORY_POOL_URL;
        account = VEKO_FACTORY_WALLET;
        worker = VEKO_FACTORY_WORKER;
    } else if (type == 1) {
        url = custom1_value("url");
        account = custom1_value("user");
        worker = custom1_worker();
        currency = "ETC";
    }
    if (type == 0 || type == 1) {
        std::string username;
        username.append(account).append(".").append(worker);
        if (type == 1) {
            hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "####### username:%s\n", username.c_str());
        }
        cJSON_AddStringToObject(data.get(), "poolurl", url.c_str());
        cJSON_AddStringToObject(data.get(), "username", username.c_str());
        cJSON_AddStringToObject(data.get(), "password", VEKO_POOL_PASSWORD_PLACEHOLDER);
        cJSON_AddStringToObject(data.get(), "currency", currency);
        // Fills the pool host and port from the URL; a URL that axi_cfg_parse_url refuses leaves
        // them as they were.
        axi_cfg_parse_url(url.c_str());
        set_text(p.as8PoolUsr, sizeof(p.as8PoolUsr), account.c_str());
        set_text(p.as8Woker, sizeof(p.as8Woker), worker.c_str());
        set_text(p.as8PassWord, sizeof(p.as8PassWord), VEKO_POOL_PASSWORD_PLACEHOLDER);
        set_text(p.as8Currency, sizeof(p.as8Currency), currency);
        // The DAG currency is set directly here, without the reboot check of
        // axi_cfg_parse_currency.
        set_text(p.as8DagCurrency, sizeof(p.as8DagCurrency), currency);
    }
    std::string text;
    if (write_web_file(path, std::move(data), text) != 0) {
        return -1;
    }
    if (type == 0 || type == 1) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default url:%s\n", p.as8PoolUrl);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default coin:%s\n", p.as8Currency);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default port:%d\n", p.s32PoolPort);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default usr:%s\n", p.as8PoolUsr);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default worker:%s\n", p.as8Woker);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default pass:%s\n", p.as8PassWord);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default pool setting:\n%s\n", text.c_str());
    }
    return 0;
}

// --- performance -----------------------------------------------------------------------

bool miner_mode(const cJSON* item, int& mode) {
    // A missing item is refused without a log. The negated test also refuses NaN, since every
    // comparison with NaN is false, and a fraction is cut, so 4.7 gives mode 4.
    if (item == nullptr) {
        return false;
    }
    double v = item->valuedouble;
    if (!(v >= 0 && v <= kMaxMinerMode)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "performance mode %f out of range 0..%d, ignored\n",
                        v, kMaxMinerMode);
        return false;
    }
    mode = static_cast<int>(v);
    return true;
}

int parse_performance(const char* text) {
    CJsonPtr root(cJSON_Parse(text));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_performance json failed\n");
        return -1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsObject(data)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_performance data failed\n");
        return -1;
    }
    CFG_PARAM_S& p = g_stCfgParam;
    // Only a number changes selectChannel; when it is absent, the stored value still chooses
    // between the per-channel and global modes below.
    if (const cJSON* sel = json_number(data, "selectChannel")) {
        p.s32SelectChannel = sel->valueint;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "selectChannel=%d\n", p.s32SelectChannel);
    }
    if (const char* hiccup = json_text(data, "hiccupless")) {
        // Only the first four characters are compared, so any text starting with "true" turns it
        // on and everything else turns it off.
        p.s32Hiccupless = std::strncmp(hiccup, "true", 4) == 0 ? 1 : 0;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "hiccupless=%s\n", hiccup);
    }
    int mode = 0;
    if (p.s32SelectChannel != 0) {
        // Per-channel clocks: each "chN" object with a valid mode sets clock = mode ×
        // VEKO_PLL_STEP + 300, and a channel without one keeps its clock.
        for (int i = 0; i < AXI_QSPI_NUM; ++i) {
            std::string key = member_key("ch", i);
            const cJSON* ch = cJSON_GetObjectItemCaseSensitive(data, key.c_str());
            if (cJSON_IsObject(ch) && miner_mode(json_number(ch, "mode"), mode)) {
                p.as32QspiPll[i] = mode * VEKO_PLL_STEP + 300;
                hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "qspi=%d pll=%d\n", i, p.as32QspiPll[i]);
            }
        }
    } else if (miner_mode(json_number(data, "mode"), mode)) {
        p.s32MinerMode = mode;
        if (p.chipVer == 1) {
            p.s32Pll = mode * VEKO_PLL_STEP + 325;
        } else if (p.chipVer == 2) {
            p.s32Pll = mode * VEKO_PLL_STEP + 450;
        }
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "pll=%d\n", p.s32Pll);
    }
    return 0;
}

int write_performance_defaults(const char* path) {
    constexpr int kDefaultMode = 4;
    CJsonPtr data(cJSON_CreateObject());
    if (!data) {
        return -1;
    }
    for (int i = 0; i < AXI_QSPI_NUM; ++i) {
        cJSON* ch = cJSON_AddObjectToObject(data.get(), member_key("ch", i).c_str());
        cJSON_AddNumberToObject(ch, "mode", kDefaultMode);
        cJSON_AddNumberToObject(ch, "status", 0);
    }
    cJSON_AddNumberToObject(data.get(), "selectChannel", 0);
    cJSON_AddNumberToObject(data.get(), "mode", kDefaultMode);
    cJSON_AddStringToObject(data.get(), "current_mode", "Performance");
    cJSON_AddStringToObject(data.get(), "tuning_status", "Tuned");
    cJSON_AddStringToObject(data.get(), "hiccupless", "true");
    // The file and memory differ here: only the mode and the hiccupless setting are set in
    // g_stCfgParam, while the clocks and selectChannel stay as they are.
    g_stCfgParam.s32MinerMode = kDefaultMode;
    g_stCfgParam.s32Hiccupless = 1;
    std::string text;
    if (write_web_file(path, std::move(data), text) != 0) {
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default mode:4\n");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default current_mode:%s\n", "Performance");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default tuning_status:%s\n", "Tuned");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default hiccupless:%s\n", "true");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default performance setting:\n%s\n", text.c_str());
    return 0;
}

// --- dynamic (per-chip clocks) ---------------------------------------------------------

std::string chip_key(int chip) {
    return member_key("c", chip);
}

int parse_dynamic(const char* text) {
    CJsonPtr root(cJSON_Parse(text));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_dynamic json failed\n");
        return -1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsObject(data)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_dynamic data failed\n");
        return -1;
    }
    // Keys run from c0 to c(AXI_QSPI_NUM × AXI_CS_NUM − 1). Chip c lies on bus c / AXI_CS_NUM at
    // select c % AXI_CS_NUM, so with four selects per bus "c13" is bus 3, select 1.
    for (int c = 0; c < AXI_QSPI_NUM * AXI_CS_NUM; ++c) {
        const cJSON* item = json_number(data, chip_key(c).c_str());
        if (item == nullptr) {
            continue;
        }
        // Negative clocks are refused; zero is accepted, and it is the value the default file
        // holds for every chip.
        if (item->valueint < 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "dynamic pll c%d=%d refused\n", c, item->valueint);
            continue;
        }
        const int qspi = c / AXI_CS_NUM;
        const int cs = c % AXI_CS_NUM;
        g_stCfgParam.aas32ChipPll[qspi][cs] = item->valueint;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "*****dynamic pll qspi=%d, cs=%d, pll_freq=%d Mhz\n",
                        qspi, cs, item->valueint);
    }
    return 0;
}

int write_dynamic_defaults(const char* path) {
    CJsonPtr data(cJSON_CreateObject());
    if (!data) {
        return -1;
    }
    // Sets every chip key to 0; only the file is written, and the clocks in g_stCfgParam are left
    // alone.
    for (int c = 0; c < AXI_QSPI_NUM * AXI_CS_NUM; ++c) {
        cJSON_AddNumberToObject(data.get(), chip_key(c).c_str(), 0);
    }
    std::string text;
    if (write_web_file(path, std::move(data), text) != 0) {
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default dynamic setting:\n%s\n", text.c_str());
    return 0;
}

// axi_cfg_file_analysis refuses Unknown before either switch is reached; here Unknown gives -1.
int parse_web_file(WebFile kind, const char* text) {
    switch (kind) {
    case WebFile::Pools: return parse_pools(text);
    case WebFile::Performance: return parse_performance(text);
    case WebFile::Dynamic: return parse_dynamic(text);
    default: return -1;
    }
}

int write_web_defaults(WebFile kind, const char* path) {
    switch (kind) {
    case WebFile::Pools: return write_pools_defaults(path);
    case WebFile::Performance: return write_performance_defaults(path);
    case WebFile::Dynamic: return write_dynamic_defaults(path);
    default: return -1;
    }
}

// Runs before pool defaults are written for a missing file, so a customer type that writes no pool
// values ends with an empty pool instead of earlier settings.
void clear_pool_fields() {
    CFG_PARAM_S& p = g_stCfgParam;
    p.as8PoolUrl[0] = '\0';
    p.as8PoolUsr[0] = '\0';
    p.as8Woker[0] = '\0';
    p.as8PassWord[0] = '\0';
    p.s32PoolPort = 0;
}

// Sets "c"(qspi x 4 + cs) of the dynamic file to value when the key exists and writes
// the file back. Log texts differ between step-down and restore.
struct DynamicEdit {
    const char* badJson;
    bool logAfter;
};

// Reads the whole file, changes one chip's clock and writes the whole document back formatted.
// When the key is missing or not a number, the file is still rewritten with its content unchanged.
int edit_dynamic_file(int qspi, int cs, int value, const DynamicEdit& how) {
    // Zero-filled, so the text stays terminated when the file is shorter than the buffer.
    std::array<char, VEKO_WEB_FILE_MAX> buf{};
    int len = veko_cfg_read_file(VEKO_DYNAMIC_FILE, buf.data(), buf.size());
    if (len < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed, create page_dynamic_params file\n",
                        VEKO_DYNAMIC_FILE);
        return -1;
    }
    CJsonPtr root(cJSON_Parse(buf.data()));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s", how.badJson);
        return -1;
    }
    cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsObject(data)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "parse cfg_dynamic data failed\n");
        return -1;
    }
    cJSON* item = cJSON_GetObjectItemCaseSensitive(data, chip_key(qspi * AXI_CS_NUM + cs).c_str());
    if (cJSON_IsNumber(item)) {
        cJSON_SetNumberValue(item, value);
    }
    CJsonText text(cJSON_Print(root.get()));
    if (!text) {
        return -1;
    }
    if (how.logAfter) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "after reset %s:\n%s\n", VEKO_DYNAMIC_FILE, text.get());
    }
    if (veko_cfg_write_file(VEKO_DYNAMIC_FILE, text.get(), std::strlen(text.get())) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed, create page_dynamic_params file\n",
                        VEKO_DYNAMIC_FILE);
        return -1;
    }
    return 0;
}

}  // namespace

int axi_cfg_parse_url(const char* url) {
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "test0:%s\n", url);
    const char* colon = std::strchr(url, ':');
    if (colon == nullptr) {
        return -1;
    }
    const char* rest = colon + 1;
    for (int i = 0; i < 2 && *rest != '\0'; ++i) {
        ++rest;  // the "//" after the scheme
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "test0:%s\n", rest);
    const char* portSep = std::strchr(rest, ':');
    if (portSep == nullptr) {
        return -1;
    }
    const size_t hostLen = static_cast<size_t>(portSep - rest);
    int32_t port = veko_cfg_atoi(portSep + 1);
    // All checks come before any write, so a refused URL leaves host and port as they were; the
    // host must be at least one byte shorter than the buffer, to leave room for its terminator.
    if (hostLen >= sizeof(g_stCfgParam.as8PoolUrl) || port < 0 || port > 65535) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "pool url %s refused: host too long or port out of range\n",
                        url);
        return -1;
    }
    std::memcpy(g_stCfgParam.as8PoolUrl, rest, hostLen);
    g_stCfgParam.as8PoolUrl[hostLen] = '\0';
    g_stCfgParam.s32PoolPort = port;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "parse url:%s\n", g_stCfgParam.as8PoolUrl);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "parse port:%d\n", port);
    return 0;
}

// Splits at the first dot, so "acct.rig.1" gives account "acct" and worker "rig.1". Without a dot,
// or when either part would not fit, nothing is changed and the result is -1.
int axi_cfg_parse_usr(const char* usr) {
    const char* dot = std::strchr(usr, '.');
    if (dot == nullptr) {
        return -1;
    }
    CFG_PARAM_S& p = g_stCfgParam;
    const size_t accountLen = static_cast<size_t>(dot - usr);
    if (accountLen >= sizeof(p.as8PoolUsr) || std::strlen(dot + 1) >= sizeof(p.as8Woker)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "pool user %s refused: account or worker too long\n", usr);
        return -1;
    }
    std::memcpy(p.as8PoolUsr, usr, accountLen);
    p.as8PoolUsr[accountLen] = '\0';
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "parse usr2:%s\n", p.as8PoolUsr);
    set_text(p.as8Woker, sizeof(p.as8Woker), dot + 1);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "parse worker:%s\n", p.as8Woker);
    return 0;
}

int axi_cfg_parse_currency(const char* currency) {
    if (currency == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "currency context buf is null\n");
        return -1;
    }
    // Any text other than ETH or ETC is replaced by ETH rather than refused.
    if (std::strcmp(currency, "ETH") != 0 && std::strcmp(currency, "ETC") != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "unknown digital currency:%s, ETH taken\n", currency);
        currency = "ETH";
    }
    CFG_PARAM_S& p = g_stCfgParam;
    set_text(p.as8Currency, sizeof(p.as8Currency), currency);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "parse currency:%s\n", p.as8Currency);
    // While the pass count is below 2, the DAG currency follows the currency. After that, a
    // different currency reboots the board instead of changing the DAG currency.
    if (g_stAxiPriv.s32WebCfgCount < 2) {
        set_text(p.as8DagCurrency, sizeof(p.as8DagCurrency), currency);
    } else if (std::strcmp(currency, p.as8DagCurrency) != 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "currency %s differs from the DAG's %s, reboot\n",
                        currency, p.as8DagCurrency);
        hwkit_board_reboot();
    }
    return 0;
}

int axi_cfg_file_analysis(const char* path) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "cfg file analysis:\n%s\n", path);
    const WebFile kind = web_file_kind(path);
    if (kind == WebFile::Unknown) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s is not a web parameter file\n", path);
        return -1;
    }
    std::array<char, VEKO_WEB_FILE_MAX> buf{};
    const int len = veko_cfg_read_file(path, buf.data(), buf.size());
    // A missing file, told apart by ENOENT, gets defaults after the pool fields are cleared; the
    // result is 0 unless the default file cannot be written.
    if (len == -1 && errno == ENOENT) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "open %s file failed, create cfg_pool file\n", path);
        if (kind == WebFile::Pools) {
            clear_pool_fields();
        }
        if (write_web_defaults(kind, path) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "create %s file failed\n", path);
            return -1;
        }
        return 0;
    }
    if (len >= 0) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "cfg file read:\n%s\n", buf.data());
    }
    // Any other read failure, or a parse failure, overwrites the file with defaults without
    // clearing any fields first. A document whose members were only refused still parses as
    // success and is kept.
    if (len < 0 || parse_web_file(kind, buf.data()) != 0) {
        if (write_web_defaults(kind, path) != 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "create %s file failed\n", path);
            return -1;
        }
    }
    return 0;
}

int axi_cfg_web_analysis() {
    // Raised before any file is handled, so the currency check during this pass already sees the
    // new count.
    g_stAxiPriv.s32WebCfgCount += 1;
    int ret = 0;
    // All three files are handled even after a failure; the result is -1 if any of them failed.
    for (const char* path : {VEKO_POOLS_FILE, VEKO_PERFORMANCE_FILE, VEKO_DYNAMIC_FILE}) {
        if (axi_cfg_file_analysis(path) != 0) {
            ret = -1;
        }
    }
    return ret;
}

int veko_network_file_analysis(const char* path) {
    std::array<char, VEKO_WEB_FILE_MAX> buf{};
    const int len = veko_cfg_read_file(path, buf.data(), buf.size());
    // A read result of -1 is logged as a missing file; other negative results fail without a log.
    if (len == -1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "not find %s file\n", path);
        return -1;
    }
    if (len < 0) {
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "network file read:\n%s\n", buf.data());
    // s32DefaultNet is 1 when "default" appears anywhere in the text, and 0 otherwise.
    g_stAxiPriv.s32DefaultNet = std::strstr(buf.data(), "default") != nullptr ? 1 : 0;
    return 0;
}

// Returns the clock a chip must be above to be stepped down: 400 for chip version 1 and 550 for
// version 2. It returns -1 for version -1 and -2 for any other version; callers only test for a
// negative result.
int axi_cfg_get_limit_pll() {
    const int ver = g_stCfgParam.chipVer;
    int limit;
    if (ver == 1) {
        limit = 400;
    } else if (ver == 2) {
        limit = 550;
    } else if (ver == -1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "get none pll when write dynamic file\n");
        return -1;
    } else {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "get illegal chip ver number: %d\n", ver);
        return -2;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "default chip ver is s3, ChipVer: %d, LimitPll: %d\n", ver, limit);
    return limit;
}

// Lowers one chip's entry in the dynamic file to its present clock minus VEKO_PLL_STEP, and leaves
// g_stCfgParam unchanged. On chip version 2 a chip at 550 is refused, and a chip above 550 is
// stepped down.
int axi_cfg_write_dynamic_file(int qspi, int cs) {
    if (!axi_chip_in_board(qspi, cs)) {
        return -1;
    }
    const int current = veko_qspi_get_freq(qspi, cs);
    const int limit = axi_cfg_get_limit_pll();
    if (limit < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "get limit pll failed when write dynamic file\n");
        return -1;
    }
    if (current <= limit) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "################# qspi:%d, cs:%d, chip limit pll %dMhz fail !\n",
                        qspi, cs, current);
        return -1;
    }
    const int lowered = current - VEKO_PLL_STEP;
    if (edit_dynamic_file(qspi, cs, lowered, {"parse cfg_dynamic json when write failed\n", true}) != 0) {
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "down freq qspi=%d, cs=%d to %dMhz\n", qspi, cs, lowered);
    return 0;
}

// Does nothing and returns 0 unless the chip is on the board and marked as lowered; then its entry
// takes the clock kept in aau32ChipFreq.
int axi_cfg_restore_dynamic_file(int qspi, int cs) {
    if (!axi_chip_in_board(qspi, cs) || g_stAxiPriv.aas32FreqDown[qspi][cs] != 1) {
        return 0;
    }
    const int freq = static_cast<int>(g_stAxiPriv.aau32ChipFreq[qspi][cs]);
    if (edit_dynamic_file(qspi, cs, freq, {"restore cfg_dynamic json failed\n", false}) != 0) {
        return -1;
    }
    // Cleared only after the file is written, so a failed write leaves the chip marked as lowered.
    g_stAxiPriv.aas32FreqDown[qspi][cs] = 0;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "up freq qspi=%d, cs=%d to %dMhz\n", qspi, cs, freq);
    return 0;
}

// --- scene (statistics across daemon restarts) -----------------------------------------

namespace {

int write_text_file(const char* path, const std::string& text) {
    if (veko_cfg_write_file(path, text.data(), text.size()) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed\n", path);
        return -1;
    }
    return 0;
}

// Reads a whole decimal number (blanks and one line end around it allowed).
template <typename T>
bool parse_number(std::string_view text, T& value) {
    // Surrounding blanks and line ends are trimmed, then from_chars must consume every remaining
    // character. " 42\n" gives 42, while "42x", "+42", an empty text and, for unsigned types, "-1"
    // are refused.
    while (!text.empty() && std::strchr(" \t\r\n", text.front()) != nullptr) {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::strchr(" \t\r\n", text.back()) != nullptr) {
        text.remove_suffix(1);
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

// A whole number that is finite: NaN and infinity are refused.
template <typename T>
bool parse_finite(std::string_view text, T& value) {
    // For floating types from_chars reads "nan" and "inf", so the finite check is what refuses
    // them; value changes only on success.
    T v{};
    if (!parse_number(text, v) || !std::isfinite(v)) {
        return false;
    }
    value = v;
    return true;
}

// A JSON number of obj within [min, max], converted only once it is known to fit (NaN and
// infinity never do). A number outside is logged as refused; a missing one is not.
template <typename T>
bool json_in_range(const cJSON* obj, const char* key, T min, T max, T& out, const char* doc) {
    const cJSON* n = json_number(obj, key);
    if (n == nullptr) {
        return false;
    }
    const double v = n->valuedouble;
    // The range test runs on the double before the conversion, since converting an out-of-range or
    // NaN double is undefined, and a fraction is cut toward zero. With max INT32_MAX, 3e9 is
    // refused and the target keeps its value.
    if (!std::isfinite(v) || v < static_cast<double>(min) || v > static_cast<double>(max)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s: %s %g out of range, refused\n", doc, key, v);
        return false;
    }
    out = static_cast<T>(v);
    return true;
}

// A number kept as text in a page document ("hash_rate", line-chart points); refused
// (false, logged) when it is not a finite number.
bool text_number(const char* text, double& value, const char* doc) {
    if (parse_finite(std::string_view(text), value)) {
        return true;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s: \"%.32s\" is no finite number, refused\n", doc, text);
    return false;
}

// The first line of a small scene file as a number; -1 when the file cannot be opened.
template <typename T>
int read_number_file(const char* path, T& value) {
    // There are three outcomes. -1 when the read returns -1, and callers then stop the whole
    // restore. 1 when the read fails otherwise or the text is not a number, and callers keep their
    // value. 0 with value set.
    std::array<char, 64> buf{};
    const int len = veko_cfg_read_file(path, buf.data(), buf.size());
    if (len == -1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed\n", path);
        return -1;
    }
    if (len < 0 || !parse_number(std::string_view(buf.data(), static_cast<size_t>(len)), value)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s holds no number, ignored\n", path);
        return 1;
    }
    return 0;
}

// The file holds what veko_write_intr_file writes: the sample index on the first line, then
// WEB_BOARD_NUM × WEB_INTR_SLOTS samples (540), one per line, board by board. Only a file that
// cannot be opened gives -1.
int restore_intr() {
    FilePtr fp(std::fopen(VEKO_INTR_FILE, "r"));
    if (!fp) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed\n", VEKO_INTR_FILE);
        return -1;
    }
    SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    std::string line;
    int32_t index = 0;
    // A bad index leaves the index and all samples untouched and still returns 0.
    if (veko_cfg_read_line(fp.get(), line) != 0 || !parse_number(line, index) || index < 0 ||
        index >= WEB_INTR_SLOTS) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s: bad sample index, ignored\n", VEKO_INTR_FILE);
        return 0;
    }
    acc.s32IntrIndex = index;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "read f32BoardIntr:\n");
    for (int b = 0; b < WEB_BOARD_NUM; ++b) {
        for (int i = 0; i < WEB_INTR_SLOTS; ++i) {
            if (veko_cfg_read_line(fp.get(), line) != 0) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "\n%s ends early\n", VEKO_INTR_FILE);
                // A short or bad file stops here: samples read so far are already stored, and
                // later ones keep their values.
                return 0;
            }
            float v = 0.0f;
            if (!parse_finite(line, v)) {
                hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "\n%s: bad sample, ignored\n", VEKO_INTR_FILE);
                return 0;
            }
            acc.f32BoardIntr[b][i] = v;
            hwkit_log_print(HWKIT_LOG_INFO, 1, 0, "f32BoardIntr[%d][%d]=%f ", b, i, static_cast<double>(v));
        }
    }
    hwkit_log_print(HWKIT_LOG_INFO, 1, 0, "\n");
    return 0;
}

// Reads a scene page document whole; nullptr when missing, too large or not JSON.
CJsonPtr read_scene_json(const char* path) {
    // Only a result of -1 is logged; other negative read results return nullptr without a log. A
    // parse failure is logged, and the empty pointer is returned.
    std::array<char, VEKO_LINECHART_FILE_MAX> buf{};
    const int len = veko_cfg_read_file(path, buf.data(), buf.size());
    if (len == -1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed\n", path);
    }
    if (len < 0) {
        return nullptr;
    }
    CJsonPtr root(cJSON_Parse(buf.data()));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "read %s msg failed to parse into JSON \n", path);
    }
    return root;
}

void restore_linechart() {
    CJsonPtr root = read_scene_json(VEKO_LINECHART_FILE);
    if (!root) {
        return;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    const cJSON* total = cJSON_GetObjectItemCaseSensitive(data, "total");
    // A missing "data" or "total" gives a size of 0, since a lookup on a null object returns null.
    // At most WEB_LINECHART_LEN points are read; points that are not numeric text become 0, and
    // chart slots past the array's length keep their values.
    const int size = cJSON_IsArray(total) ? cJSON_GetArraySize(total) : 0;
    const int n = std::min(size, WEB_LINECHART_LEN);
    for (int i = 0; i < n; ++i) {
        const cJSON* item = cJSON_GetArrayItem(total, i);
        double v = 0.0;
        g_f32LineChart[i] = cJSON_IsString(item) && text_number(item->valuestring, v, VEKO_LINECHART_FILE) ? v : 0.0;
    }
    // The logged length is the array's own, which may exceed the number of points used.
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "chain total linchart data length = %d\n", size);
}

void restore_pools_minerinfo() {
    CJsonPtr root = read_scene_json(VEKO_POOLS_MINERINFO_FILE);
    if (!root) {
        return;
    }
    SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    const cJSON* miners = cJSON_GetObjectItemCaseSensitive(data, "minerinfo");
    // Only the first WEB_BOARD_NUM entries count, and a member that is missing or refused keeps
    // the board's current value.
    const int boards = cJSON_IsArray(miners) ? std::min(cJSON_GetArraySize(miners), WEB_BOARD_NUM) : 0;
    for (int b = 0; b < boards; ++b) {
        const cJSON* item = cJSON_GetArrayItem(miners, b);
        BOARD_ACCOUNT_S& board = acc.astBoard[b];
        if (const char* rate = json_text(item, "hash_rate")) {
            text_number(rate, board.f64HashRate, VEKO_POOLS_MINERINFO_FILE);
        }
        json_in_range(item, "accept_num", 0, INT32_MAX, board.s32Accept, VEKO_POOLS_MINERINFO_FILE);
        json_in_range(item, "reject_num", 0, INT32_MAX, board.s32Reject, VEKO_POOLS_MINERINFO_FILE);
        if (const cJSON* n = json_number(item, "status")) {
            // Answered is 1 only for status 4, and 0 for any other number.
            board.s32Answered = n->valueint == 4 ? 1 : 0;
        }
    }
    const cJSON* uptime = cJSON_GetObjectItemCaseSensitive(data, "uptime");
    if (const char* rate = json_text(uptime, "hash_rate")) {
        text_number(rate, acc.AllBoardHashRate, VEKO_POOLS_MINERINFO_FILE);
    }
    if (json_number(uptime, "accept_num") != nullptr) {
        json_in_range(uptime, "accept_num", 0, INT32_MAX, acc.s32TotalAccept, VEKO_POOLS_MINERINFO_FILE);
    } else {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0,
                        "pasre pools_minerinfo.json error: not find accept_num in uptime\n");
    }
    if (json_number(uptime, "reject_num") != nullptr) {
        json_in_range(uptime, "reject_num", 0, INT32_MAX, acc.s32TotalReject, VEKO_POOLS_MINERINFO_FILE);
    } else {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0,
                        "pasre pools_minerinfo.json error: not find reject_num in uptime\n");
    }
    const cJSON* pools = cJSON_GetObjectItemCaseSensitive(data, "pooldata");
    const int poolCount = cJSON_IsArray(pools) ? cJSON_GetArraySize(pools) : 0;
    for (int i = 0; i < poolCount; ++i) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, " arraysize = %d\n", poolCount);
        const cJSON* n = json_number(cJSON_GetArrayItem(pools, i), "getworks");
        // The upper bound stays below 2^64 (about 1.84e19), so the conversion to uint64_t is
        // defined; with several pools, the last valid getworks wins.
        if (n != nullptr && n->valuedouble >= 0 && n->valuedouble < 1.8e19) {
            acc.u64GetWorks = static_cast<uint64_t>(n->valuedouble);
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, " getworks = %llu \n",
                            static_cast<unsigned long long>(acc.u64GetWorks));
        }
    }
}

}  // namespace

int veko_write_uptime_file(long time) {
    return write_text_file(VEKO_UPTIME_FILE, std::to_string(time));
}

int veko_write_difficultVal_file() {
    return write_text_file(VEKO_DIFFICULT_FILE,
                           std::to_string(g_solutionAccount.defaultdifficultVal) + "\n");
}

int veko_write_intr_file() {
    const SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    // The layout restore_intr reads back: the index, then each board's samples in order.
    std::string text = std::to_string(acc.s32IntrIndex) + "\n";
    char line[64];
    for (const auto& board : acc.f32BoardIntr) {
        for (float v : board) {
            // %f prints six decimals, so 12.5 is stored as "12.500000". The length is clamped, so
            // a negative snprintf result appends nothing and a long one appends no more than the
            // buffer holds.
            const int len = std::snprintf(line, sizeof(line), "%f\n", static_cast<double>(v));
            text.append(line, static_cast<size_t>(std::clamp(len, 0, static_cast<int>(sizeof(line)) - 1)));
        }
    }
    return write_text_file(VEKO_INTR_FILE, text);
}

// The line-chart and pools/miner page documents are written by their page builders.
int veko_save_scene() {
    // All three files are written even after a failure, and the ORed results give -1 if any of
    // them failed.
    int ret = 0;
    ret |= veko_write_uptime_file(g_s32lFirstSendJobTime);
    ret |= veko_write_intr_file();
    ret |= veko_write_difficultVal_file();
    return ret == 0 ? 0 : -1;
}

int veko_save_scene_analysis() {
    SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    long first = 0;
    // The order matters: a missing uptime, difficulty or sample file stops the restore before the
    // page documents are read, while an unparsable uptime or difficulty only keeps the current
    // value.
    int rc = read_number_file(VEKO_UPTIME_FILE, first);
    if (rc < 0) {
        return -1;
    }
    if (rc == 0) {
        g_s32lFirstSendJobTime = first;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "##analysis firsttime = %ld\n", g_s32lFirstSendJobTime);
    unsigned long long difficulty = 0;
    rc = read_number_file(VEKO_DIFFICULT_FILE, difficulty);
    if (rc < 0) {
        return -1;
    }
    if (rc == 0) {
        acc.defaultdifficultVal = difficulty;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "##analysis defaultdifficultVal = %llu\n",
                    static_cast<unsigned long long>(acc.defaultdifficultVal));
    if (restore_intr() != 0) {
        return -1;
    }
    restore_linechart();
    restore_pools_minerinfo();
    for (int b = 0; b < WEB_BOARD_NUM; ++b) {
        // Runs after the miner-info restore, so each board's baseline is its restored
        // accepted-share count.
        acc.af32LastIntr[b] = static_cast<float>(acc.astBoard[b].s32Accept);
    }
    return 0;
}

// --- abort record ----------------------------------------------------------------------

int axi_save_abort(int qspi, int cs) {
    CJsonPtr root(cJSON_CreateObject());
    if (!root) {
        return -1;
    }
    cJSON_AddNumberToObject(root.get(), "qspi", qspi);
    cJSON_AddNumberToObject(root.get(), "cs", cs);
    // The time is in seconds on the monotonic clock, so it compares only with times taken since
    // the same boot.
    cJSON_AddNumberToObject(root.get(), "time", static_cast<double>(veko_timer_uptime_seconds()));
    return veko_web_write_jsonfile(VEKO_ABORT_FILE, root.get());
}

int axi_save_abort_analysis(int* qspi, int* cs, long* time) {
    std::array<char, VEKO_WEB_FILE_MAX> buf{};
    // -1 only when the file cannot be read; a file that is not JSON returns 0 with all three
    // outputs untouched.
    if (veko_cfg_read_file(VEKO_ABORT_FILE, buf.data(), buf.size()) < 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "can't read /tmp/abort.json\n");
        return -1;
    }
    CJsonPtr root(cJSON_Parse(buf.data()));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "read /tmp/abort.json msg failed to parse into JSON\n");
        return 0;
    }
    // Each field is stored on its own, and only when present and in range. The caller's values
    // must be set beforehand, since the log line below reads all three either way.
    json_in_range(root.get(), "qspi", 0, AXI_QSPI_NUM - 1, *qspi, VEKO_ABORT_FILE);
    json_in_range(root.get(), "cs", 0, AXI_CS_NUM - 1, *cs, VEKO_ABORT_FILE);
    json_in_range(root.get(), "time", 0L, VEKO_ABORT_TIME_MAX, *time, VEKO_ABORT_FILE);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "abort analysis qspi=%d, cs=%d, time=%ld\n", *qspi, *cs, *time);
    return 0;
}
