// The network record and the network file: boot-time application, static settings,
// DHCP with fallback, the static backup and the file writer.
#include "lunet_cfg.h"

#include <unistd.h>

#include <array>
#include <cstring>

#include "hwkit.h"
#include "lunet_event.h"
#include "lunet_tcp.h"
#include "nethelp.h"
#include "owners.h"

// The live network record, which every reader and writer in this file uses. lunet_cfg_get_net and
// lunet_cfg_parse_static_ip refill it, and lunet_cfg_network_update writes it to the file.
LUNET_NET_CFG_S g_stKeypadCfgParam = {};
// The static backup. It is filled only when lunet_cfg_parse_static_ip reaches its end, and it
// stays zeroed until then, so lunet_cfg_switch_static sees an empty netmode and refuses.
LUNET_NET_CFG_S g_stKeypadCfgStatic = {};
char g_stCfgKey[LUNET_CFG_KEY_NUM][LUNET_CFG_KEY_LEN] = {};

namespace {

constexpr int CH = HWKIT_LOG_CHANNEL_DAEMON;
constexpr int DHCP_ATTEMPTS = 3;
constexpr const char* IF_NAME = "eth0";

// Copies src into a fixed array, cutting it to N - 1 bytes and always adding the terminator. With
// N = 16, "static" takes 6 bytes plus '\0', and a 20-byte text keeps its first 15.
template <size_t N>
void set_text(char (&dst)[N], const char* src) {
    const size_t n = strnlen(src, N - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// A string member of obj, or nullptr when it is missing or not a string.
const char* member_text(const cJSON* obj, const char* name) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
    return cJSON_IsString(item) && item->valuestring != nullptr ? item->valuestring : nullptr;
}

// Logs the message and returns false, so that each check can end with "return refused(...)".
bool refused(int level, const char* message) {
    hwkit_log_print(level, 0, CH, "%s\n", message);
    return false;
}

// Takes one address field of a static settings object into dst. Missing (or not a
// string) and empty/unusable each have their own message.
bool take_field(const cJSON* data, const char* name, char* dst, const char* missingMsg, const char* badMsg,
                const char* alsoRefused = nullptr) {
    const char* text = member_text(data, name);
    if (text == nullptr) {
        return refused(HWKIT_LOG_ERROR, missingMsg);
    }
    if ((alsoRefused != nullptr && std::strcmp(text, alsoRefused) == 0) || !lunet_cfg_take_quad(dst, text)) {
        return refused(HWKIT_LOG_INFO, badMsg);
    }
    return true;
}

// Runs DHCP with fallback; on failure logs and applies the default address. 0 / -1.
int dhcp_or_default(const char* ps8CfgFilePath) {
    // lunet_cfg_set_default_dhcp already retries three times. When it still fails, the default
    // address is applied here, so the board always ends up with some address.
    if (lunet_cfg_set_default_dhcp(ps8CfgFilePath) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: set default dhcp failed\n");
        lunet_set_default_ip();
        return -1;
    }
    return 0;
}

}  // namespace

bool lunet_cfg_take_quad(char* dst, const char* src) {
    // Nothing is written to dst unless src passes the dotted-quad check, so a rejected text leaves
    // dst as it was.
    if (!nethelp::is_dotted_quad(src)) {
        return false;
    }
    std::memcpy(dst, src, std::strlen(src) + 1);
    return true;
}

void lunet_cfg_init_network_key() {
    // The key order fixes the row of each name in g_stCfgKey: "ip" goes to row 0 and "netmode" to
    // row 6. Each name fits the 8-byte rows.
    constexpr std::array<const char*, LUNET_CFG_KEY_NUM> KEYS = {"ip",   "mac",  "gateway", "netmask",
                                                                 "dns1", "dns2", "netmode"};
    for (size_t i = 0; i < KEYS.size(); ++i) {
        set_text(g_stCfgKey[i], KEYS[i]);
    }
}

int lunet_cfg_memset_st(LUNET_NET_CFG_S* pstCfg) {
    if (pstCfg == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad:cfg memeset st param is null\n");
        return -1;
    }
    // The address and netmode fields are cleared with the shared nethelp::IP_LEN. The MAC field is
    // 32 bytes, so it is cleared on its own by its real size.
    for (char* field : {pstCfg->as8Ip, pstCfg->as8Gateway, pstCfg->as8Netmask, pstCfg->as8Dns1, pstCfg->as8Dns2,
                        pstCfg->as8Netmode}) {
        std::memset(field, 0, nethelp::IP_LEN);
    }
    std::memset(pstCfg->as8Mac, 0, sizeof(pstCfg->as8Mac));
    return 0;
}

int lunet_cfg_get_net() {
    LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    // The record is cleared first, so a field the lunet_tcp_get_* calls do not fill stays empty,
    // and netmode is always left empty for the caller to set.
    lunet_cfg_memset_st(&r);
    lunet_tcp_get_ip(IF_NAME, r.as8Ip);
    lunet_tcp_get_mac(IF_NAME, r.as8Mac);
    lunet_tcp_get_gateway(IF_NAME, r.as8Gateway);
    lunet_tcp_get_netmask(IF_NAME, r.as8Netmask);
    lunet_tcp_get_dns(r.as8Dns1, r.as8Dns2);
    // The three ports are fixed values, set again on every refresh because clearing the record
    // leaves them alone.
    r.s32BroadPort = 6687;
    r.s32ToolPort = 6688;
    r.s32ThirdPort = 6699;
    return 0;
}

void lunet_cfg_log_record(const char* ps8Heading) {
    const LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "%s\n", ps8Heading);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "ip: %s\n", r.as8Ip);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "mac: %s\n", r.as8Mac);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "netmask: %s\n", r.as8Netmask);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "gateway: %s\n", r.as8Gateway);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "dns1: %s\n", r.as8Dns1);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "dns2: %s\n", r.as8Dns2);
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "netmode: %s\n", r.as8Netmode);
}

int lunet_cfg_network_update(const char* ps8CfgFilePath) {
    if (ps8CfgFilePath == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: ps8CfgFilePath ptr is null\n");
        return -1;
    }
    const LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    CJsonPtr root(cJSON_CreateObject());
    cJSON* data = cJSON_CreateObject();
    // Until data is attached to root, it has to be freed separately. Once root takes it, any later
    // failure frees it together with root.
    if (!root || data == nullptr || cJSON_AddNumberToObject(root.get(), "code", 200) == nullptr) {
        cJSON_Delete(data);
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "lunet: create cjs obj failed\n");
        return -1;
    }
    cJSON_AddItemToObject(root.get(), "data", data);
    // The file keeps the same seven keys in the same order as the log, with the values taken
    // straight from the record.
    const char* const members[][2] = {{"ip", r.as8Ip},         {"mac", r.as8Mac},   {"netmask", r.as8Netmask},
                                      {"gateway", r.as8Gateway}, {"dns1", r.as8Dns1}, {"dns2", r.as8Dns2},
                                      {"netmode", r.as8Netmode}};
    for (const auto& member : members) {
        if (cJSON_AddStringToObject(data, member[0], member[1]) == nullptr) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "lunet: create cjs obj failed\n");
            return -1;
        }
    }
    CJsonText text(cJSON_Print(root.get()));
    if (!text) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "lunet: create cjs obj failed\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: update cfg setip:\n%s\n", text.get());
    // The printed JSON replaces the file only when the write succeeds; otherwise the caller gets
    // -1.
    if (nethelp::write_file_replace(ps8CfgFilePath, text.get()) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: open %s file failed!\n", ps8CfgFilePath);
        return -1;
    }
    return 0;
}

int lunet_cfg_file_read(FILE* pstFile, char* ps8RdBuf) {
    if (pstFile == nullptr || ps8RdBuf == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: pstFile or ps8RdBuf is null\n");
        // The function owns pstFile on every path, so the file is closed even when the buffer is
        // missing.
        if (pstFile != nullptr) {
            std::fclose(pstFile);
        }
        return -1;
    }
    FilePtr file(pstFile);
    const size_t n = std::fread(ps8RdBuf, 1, LUNET_CFG_FILE_MAX, file.get());
    // The buffer must hold LUNET_CFG_FILE_MAX + 1 bytes: a full read of 1023 bytes puts the
    // terminator at index 1023.
    ps8RdBuf[n] = '\0';
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: cfg network file read:\n%s\n\n", ps8RdBuf);
    // A short read is not an error in itself. Only a stream error turns the result into -1.
    return std::ferror(file.get()) != 0 ? -1 : 0;
}

int lunet_cfg_parse_static_ip(const char* ps8CfgFilePath, const cJSON* cjsNetWork) {
    if (ps8CfgFilePath == nullptr || cjsNetWork == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: ps8CfgFilePath or cjsNetWork is NULL\n");
        return -1;
    }
    LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    // DHCP is stopped before any field is checked. Fields are applied one by one (ip, netmask,
    // gateway, DNS), so a later failure leaves the earlier ones in force, and the caller then
    // falls back to DHCP.
    lunet_tcp_close_dhcp();
    lunet_cfg_memset_st(&r);
    if (!take_field(cjsNetWork, "ip", r.as8Ip, "keypad: parse board network cjs_IP is null",
                    "keypad: cjs_IP context is null or 254")) {
        return -1;
    }
    lunet_tcp_set_ip(IF_NAME, r.as8Ip);
    if (!take_field(cjsNetWork, "netmask", r.as8Netmask, "keypad: parse board network cjs_netmask is null",
                    "keypad: cjs_netmask context is null")) {
        return -1;
    }
    lunet_tcp_set_netmask(IF_NAME, r.as8Netmask);
    if (!take_field(cjsNetWork, "gateway", r.as8Gateway, "keypad: parse board network cjs_gw is null",
                    "keypad: cjs_gateway context is null", "eth0")) {
        return -1;
    }
    lunet_tcp_set_gateway(r.as8Gateway);
    if (!take_field(cjsNetWork, "dns1", r.as8Dns1, "keypad: parse board network cjs_dns1 is null",
                    "keypad: setIP dns1 can not be null or 127", "127.0.0.1")) {
        return -1;
    }
    // dns2 may be empty; anything else must be an address.
    const char* dns2 = member_text(cjsNetWork, "dns2");
    // dns2 must be present as a string. An empty string is allowed and leaves as8Dns2 cleared; any
    // other text must be an address.
    if (dns2 == nullptr || (dns2[0] != '\0' && !lunet_cfg_take_quad(r.as8Dns2, dns2))) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: parse board network cjs_dns2 is null\n");
        return -1;
    }
    lunet_tcp_set_dns(r.as8Dns1, r.as8Dns2);
    set_text(r.as8Netmode, "static");
    // The backup is taken here, from the values that were checked and applied, before
    // lunet_cfg_get_net replaces the record with what the interface reports.
    g_stKeypadCfgStatic = r;
    lunet_cfg_log_record("keypad: parse page_network set static ip");
    lunet_cfg_get_net();
    // lunet_cfg_get_net clears netmode, so "static" is set again before the record goes to the
    // file.
    set_text(r.as8Netmode, "static");
    if (lunet_cfg_network_update(ps8CfgFilePath) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: parse_static_ip update cfg_network file failed\n");
        return -1;
    }
    return 0;
}

int lunet_cfg_set_default_dhcp(const char* ps8CfgFilePath) {
    if (ps8CfgFilePath == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: ps8CfgFilePath ptr is null\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: set default dhcp network\n");
    // Counts failed attempts and pauses one second after each one except the last. With three
    // failures that means two pauses; the third failure returns -1.
    for (int failures = 0; lunet_tcp_open_dhcp() != 0;) {
        ++failures;
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: ######### open udhcpc failed, %d times\n", failures);
        if (failures >= DHCP_ATTEMPTS) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH,
                            "keypad: ######### open udhcpc failed, ready to switch default ip ###########\n");
            return -1;
        }
        sleep(1);
    }
    if (lunet_cfg_get_net() != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: init network value failed\n");
        return -1;
    }
    // Set after the refresh, because lunet_cfg_get_net leaves netmode empty.
    set_text(g_stKeypadCfgParam.as8Netmode, "dhcp");
    if (lunet_cfg_network_update(ps8CfgFilePath) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: update network cfg file failed\n");
        return -1;
    }
    return 0;
}

int lunet_cfg_switch_static(const char* ps8CfgFilePath) {
    if (ps8CfgFilePath == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: ps8CfgFilePath ptr is null\n");
        return -1;
    }
    // Only a backup marked "static" by lunet_cfg_parse_static_ip counts. A zeroed backup fails
    // this check.
    if (std::strcmp(g_stKeypadCfgStatic.as8Netmode, "static") != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: no static ip backup\n");
        return -1;
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "switch static ip backup:%s\n", g_stKeypadCfgStatic.as8Ip);
    LUNET_NET_CFG_S& r = g_stKeypadCfgParam;
    // The record becomes the backup, including its MAC and ports, and is then applied to eth0
    // field by field.
    r = g_stKeypadCfgStatic;
    lunet_tcp_close_dhcp();
    set_text(r.as8Netmode, "static");
    lunet_tcp_set_ip(IF_NAME, r.as8Ip);
    lunet_tcp_set_netmask(IF_NAME, r.as8Netmask);
    lunet_tcp_set_dns(r.as8Dns1, r.as8Dns2);
    // A backup taken without a default route holds the interface name as gateway.
    if (nethelp::is_dotted_quad(r.as8Gateway)) {
        lunet_tcp_set_gateway(r.as8Gateway);
    }
    lunet_cfg_log_record("keypad: switch static ip");
    if (lunet_cfg_network_update(ps8CfgFilePath) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: update network cfg file failed\n");
        return -1;
    }
    return 0;
}

int lunet_cfg_parse_network(const char* ps8CfgFilePath, const char* ps8Text) {
    if (ps8CfgFilePath == nullptr || ps8Text == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: ps8CfgFilePath ptr is null\n");
        return -1;
    }
    // Parsing is bounded to LUNET_CFG_FILE_MAX bytes, which matches the size of the read buffer.
    CJsonPtr root(cJSON_ParseWithLength(ps8Text, strnlen(ps8Text, LUNET_CFG_FILE_MAX)));
    if (!root) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: parse cfg_setIp json failed\n");
        return -1;
    }
    const cJSON* data = cJSON_GetObjectItemCaseSensitive(root.get(), "data");
    if (!cJSON_IsObject(data)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: parse cfg_network json failed\n");
        return -1;
    }
    const char* netmode = member_text(data, "netmode");
    if (netmode == nullptr) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: no netmod json object\n");
        return -1;
    }
    // "dhcp" and "default" both lead to DHCP. When DHCP fails, the default address has already
    // been applied, and -2 reports that.
    if (std::strcmp(netmode, "dhcp") == 0 || std::strcmp(netmode, "default") == 0) {
        return dhcp_or_default(ps8CfgFilePath) == 0 ? 0 : -2;
    }
    // Any other netmode, not only "static", is treated as static settings. When they fail, DHCP
    // and then the default are tried, and -3 is returned whichever of them succeeded.
    if (lunet_cfg_parse_static_ip(ps8CfgFilePath, data) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: parse static ip failed, switch to dhcp mode\n");
        dhcp_or_default(ps8CfgFilePath);
        return -3;
    }
    return 0;
}

int lunet_cfg_file_parse(const char* ps8CfgFilePath) {
    if (ps8CfgFilePath == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: ps8CfgFilePath ptr is null\n");
        return -1;
    }
    // The "e" mode flag opens the stream close-on-exec.
    FILE* file = std::fopen(ps8CfgFilePath, "re");
    if (file == nullptr) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, CH, "keypad: open %s file failed!\n", ps8CfgFilePath);
        // A missing file is not an error. DHCP or the default address is applied, and 0 tells the
        // caller nothing more is needed.
        if (dhcp_or_default(ps8CfgFilePath) == 0) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: set default dhcp success\n");
        }
        return 0;
    }
    std::array<char, LUNET_CFG_FILE_MAX + 1> text{};
    const int readRc = lunet_cfg_file_read(file, text.data());
    // A failed read gives -1 and skips parsing, so it ends in the default case, like unusable
    // text.
    const int rc = readRc == 0 ? lunet_cfg_parse_network(ps8CfgFilePath, text.data()) : -1;
    switch (rc) {
        case 0:
            hwkit_log_print(HWKIT_LOG_INFO, 0, CH, "keypad: parse page_network_file success\n");
            return 0;
        // For -2 and -3, a fallback address is already in place, so 0 keeps the caller from
        // applying the default again.
        case -2:
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH,
                            "keypad: parse page_network_file failed, set dhcp failed, switch to default ip\n");
            return 0;
        case -3:
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH,
                            "keypad: parse page_network_file failed, set static failed, switch to default ip\n");
            return 0;
        default:
            hwkit_log_print(HWKIT_LOG_ERROR, 0, CH,
                            "keypad: parse page_network_file failed, the file context is wrong\n");
            return -1;
    }
}
