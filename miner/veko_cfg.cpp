#include "veko_cfg.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "hwkit.h"
#include "owners.h"

CFG_LIST_S g_astCfgList[CFG_LIST_NUM] = {
    {"frameNum", "2"},         {"boardVer", "1"},         {"chipVer", "2"},
    {"enablePoll", "0"},       {"enableQuickJob", "1"},   {"enablePll", "1"},
    {"enablePlDag", "1"},      {"enableFullDag", "1"},    {"enableCycleDag", "0"},
    {"dynamicTimer", "90"},    {"enableDynamicPll", "0"}, {"enableWdt", "0"},
    {"peLevel", "0"},          {"enableSelfCheck", "1"},  {"enableReCheckAll", "1"},
    {"enableFullMode", "0"},   {"abortType", "0"},        {"abortQspi", "0"},
    {"abortCs", "0"},          {"startPe", "0"},          {"endPe", "11"},
    {"currency", "ETH"},
};

CFG_PARAM_S g_stCfgParam;

namespace {

// Where each numeric key of the table lands in the record.
struct CfgField {
    const char* key;
    int32_t CFG_PARAM_S::*field;
};

constexpr CfgField kNumericFields[] = {
    {"frameNum", &CFG_PARAM_S::frameNum},
    {"boardVer", &CFG_PARAM_S::boardVer},
    {"chipVer", &CFG_PARAM_S::chipVer},
    {"enablePoll", &CFG_PARAM_S::enablePoll},
    {"enableQuickJob", &CFG_PARAM_S::enableQuickJob},
    {"enablePll", &CFG_PARAM_S::enablePll},
    {"enablePlDag", &CFG_PARAM_S::enablePlDag},
    {"enableFullDag", &CFG_PARAM_S::enableFullDag},
    {"enableCycleDag", &CFG_PARAM_S::enableCycleDag},
    {"dynamicTimer", &CFG_PARAM_S::dynamicTimer},
    {"enableDynamicPll", &CFG_PARAM_S::enableDynamicPll},
    {"enableWdt", &CFG_PARAM_S::enableWdt},
    {"peLevel", &CFG_PARAM_S::peLevel},
    {"enableSelfCheck", &CFG_PARAM_S::enableSelfCheck},
    {"enableReCheckAll", &CFG_PARAM_S::enableReCheckAll},
    {"enableFullMode", &CFG_PARAM_S::enableFullMode},
    {"abortType", &CFG_PARAM_S::abortType},
    {"abortQspi", &CFG_PARAM_S::abortQspi},
    {"abortCs", &CFG_PARAM_S::abortCs},
    {"startPe", &CFG_PARAM_S::startPe},
    {"endPe", &CFG_PARAM_S::endPe},
};
static_assert(std::size(kNumericFields) + 1 == CFG_LIST_NUM);

CFG_LIST_S* cfg_find(const char* key) {
    for (auto& entry : g_astCfgList) {
        if (std::strcmp(entry.as8Key, key) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

void cfg_load_file(const char* path) {
    FilePtr fp(std::fopen(path, "r"));
    if (!fp) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed!\n", path);
        return;
    }
    std::string line;
    int rc;
    while ((rc = veko_cfg_read_line(fp.get(), line)) >= 0) {
        if (rc > 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s: line longer than %zu bytes ignored\n",
                            path, CFG_LINE_MAX);
            continue;
        }
        char key[HWKIT_KV_LEN] = {};
        char value[HWKIT_KV_LEN] = {};
        if (hwkit_cfg_str_to_kv(line.c_str(), key, value) == 0) {
            continue;
        }
        if (CFG_LIST_S* entry = cfg_find(key)) {
            veko_cfg_copy_text(entry->as8Value, sizeof(entry->as8Value), value);
        }
    }
}

}  // namespace

int veko_cfg_read_line(FILE* fp, std::string& line) {
    line.clear();
    bool tooLong = false;
    int c;
    while ((c = std::fgetc(fp)) != EOF && c != '\n') {
        if (line.size() < CFG_LINE_MAX) {
            line.push_back(static_cast<char>(c));
        } else {
            tooLong = true;
        }
    }
    if (c == EOF && line.empty() && !tooLong) {
        return -1;
    }
    if (tooLong) {
        line.clear();
        return 1;
    }
    return 0;
}

void veko_cfg_copy_text(char* dst, size_t size, const char* src) {
    if (size == 0) {
        return;
    }
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

int32_t veko_cfg_atoi(const char* text) {
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX) {
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(v);
}

int veko_cfg_analysis(const char* path) {
    cfg_load_file(path);
    for (const auto& f : kNumericFields) {
        g_stCfgParam.*f.field = veko_cfg_atoi(cfg_find(f.key)->as8Value);
    }
    const char* currency = cfg_find("currency")->as8Value;
    veko_cfg_copy_text(g_stCfgParam.as8Currency, sizeof(g_stCfgParam.as8Currency), currency);
    veko_cfg_copy_text(g_stCfgParam.as8DagCurrency, sizeof(g_stCfgParam.as8DagCurrency), currency);
    return 0;
}

void veko_cfg_print() {
    const CFG_PARAM_S& p = g_stCfgParam;
    const struct {
        const char* name;
        const int32_t* value;
    } numbers[] = {
        {"frameNum", &p.frameNum},
        {"boardVer", &p.boardVer},
        {"chipVer", &p.chipVer},
        {"enablePoll", &p.enablePoll},
        {"enableQuickJob", &p.enableQuickJob},
        {"enablePll", &p.enablePll},
        {"enablePlDag", &p.enablePlDag},
        {"enableFullDag", &p.enableFullDag},
        {"enableCycleDag", &p.enableCycleDag},
        {"dynamicTimer", &p.dynamicTimer},
        {"enableDynamicPll", &p.enableDynamicPll},
        {"enableWdt", &p.enableWdt},
        {"peLevel", &p.peLevel},
        {"enableSelfCheck", &p.enableSelfCheck},
        {"enableReCheckAll", &p.enableReCheckAll},
        {"enableFullMode", &p.enableFullMode},
        {"abortType", &p.abortType},
        {"abortQspi", &p.abortQspi},
        {"abortCs", &p.abortCs},
        {"startPe", &p.startPe},
        {"endPe", &p.endPe},
        {"s32MinerMode", &p.s32MinerMode},
    };
    for (const auto& n : numbers) {
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stCfgParam.%s=%d\n", n.name, *n.value);
    }
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stCfgParam.as8PoolUrl=%s\n", p.as8PoolUrl);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stCfgParam.as8Currency=%s\n", p.as8Currency);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stCfgParam.s32PoolPort=%d\n", p.s32PoolPort);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stCfgParam.as8PoolUsr=%s\n", p.as8PoolUsr);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stCfgParam.as8Woker=%s\n", p.as8Woker);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "g_stCfgParam.as8PassWord=%s\n", p.as8PassWord);
}
