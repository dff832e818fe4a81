/*
 * Chooses the customer variant from the first line of VEKO_CUSTOM_FILE. For type 1, the rest of
 * that file may override the url and user entries of g_astCustom1List, and the pool parameters
 * file is then removed. veko_custom_analysis opens the file and checks the type line;
 * custom1_read_overrides consumes the remaining lines, matching keys through custom1_find.
 */
#include "veko_custom.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "hwkit.h"
#include "owners.h"

CFG_LIST_S g_astCustom1List[CUSTOM1_LIST_NUM] = {
    {"type", "1"},
    {"url", "stratum+tcp://pool.vekopool.lan:8008"},
    {"user", "0x5f3c9a0e7d21b4c6a8e0f9d2b7c4a1e6d3f80b95"},
};

namespace {

constexpr const char* kPoolsFile = "/mnt/etc/page_pools_params.json";

// Only the url and user entries may be changed by the file.
CFG_LIST_S* custom1_find(const char* key) {
    for (auto& entry : g_astCustom1List) {
        // The type entry never matches, so a later type line in the file leaves the type
        // unchanged.
        if (std::strcmp(entry.as8Key, key) == 0 && std::strcmp(key, "type") != 0) {
            return &entry;
        }
    }
    return nullptr;
}

void custom1_read_overrides(FILE* fp) {
    std::string line;
    int rc;
    // Reads until a negative result; lines with a positive result, or that do not split into key
    // and value, are skipped.
    while ((rc = veko_cfg_read_line(fp, line)) >= 0) {
        char key[HWKIT_KV_LEN] = {};
        char value[HWKIT_KV_LEN] = {};
        if (rc > 0 || hwkit_cfg_str_to_kv(line.c_str(), key, value) == 0) {
            continue;
        }
        // An unknown key is ignored; a known one is overwritten, cut to the entry's buffer size.
        if (CFG_LIST_S* entry = custom1_find(key)) {
            veko_cfg_copy_text(entry->as8Value, sizeof(entry->as8Value), value);
        }
    }
}

}  // namespace

int veko_custom_analysis() {
    FilePtr fp(std::fopen(VEKO_CUSTOM_FILE, "r"));
    if (!fp) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed!\n", VEKO_CUSTOM_FILE);
        return 0;
    }
    std::string line;
    char key[HWKIT_KV_LEN] = {};
    char value[HWKIT_KV_LEN] = {};
    // A missing first line, a read or parse failure, or a first key other than type gives type 0.
    if (veko_cfg_read_line(fp.get(), line) != 0 ||
        hwkit_cfg_str_to_kv(line.c_str(), key, value) == 0 || std::strcmp(key, "type") != 0) {
        return 0;
    }
    int type = veko_cfg_atoi(value);
    // Only type 1 reads overrides and removes kPoolsFile; any other type is returned without
    // reading further.
    if (type == 1) {
        custom1_read_overrides(fp.get());
        if (unlink(kPoolsFile) != 0) {
            hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "unlink page_pools_params.json failed");
        }
    }
    return type;
}
