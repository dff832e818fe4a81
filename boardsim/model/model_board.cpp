/*
 * Converts between board.json and BoardDesc. Reading starts from the caller's description and
 * parses every member into a copy. The caller's description is replaced only when all members
 * pass, so absent members keep their incoming values and a bad file changes nothing. Numbers are
 * read as doubles, checked for range and integrality, and only then narrowed to the struct's
 * integer fields. Writing emits every scalar member and the populated list, with an empty faults
 * array.
 */
#include "model_board.h"

#include "model_chip.h"
#include "model_dram.h"
#include "model_hash.h"
#include "model_util.h"

#include <cmath>
#include <cstdio>

namespace hwmodel {

namespace {

// Size limit passed to model_read_file for board.json: 1 MiB.
constexpr size_t BOARD_FILE_MAX = 1 << 20;

std::string board_path(const std::string& hwdir) { return hwdir + "/" + MODEL_BOARD_FILE; }

int bad_member(const std::string& path, const char* name, const char* want) {
    std::fprintf(stderr, "hwmodel: %s: \"%s\" must be %s\n", path.c_str(), name, want);
    return -1;
}

// Reads an integer member in [lo, hi] into value; an absent member is not an error.
int read_int(const cJSON* root, const char* name, double lo, double hi, double& value,
             const std::string& path) {
    // An absent member leaves value untouched, so the caller's prior value stands. cJSON holds
    // numbers as doubles, so 12.5 or a string is refused even inside the range, and hash_cpu 0
    // fails its 1..100 range.
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, name);
    if (item == nullptr) return 0;
    if (!cJSON_IsNumber(item) || item->valuedouble < lo || item->valuedouble > hi ||
        std::floor(item->valuedouble) != item->valuedouble)
        return bad_member(path, name, "an integer in range");
    value = item->valuedouble;
    return 0;
}

int read_populated(const cJSON* root, BoardDesc& stDesc, const std::string& path) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, "populated");
    if (item == nullptr) return 0;
    // The array must have exactly MODEL_CHIPS elements, and any non-boolean element fails the
    // whole member.
    if (!cJSON_IsArray(item) || cJSON_GetArraySize(item) != MODEL_CHIPS)
        return bad_member(path, "populated", "an array of 48 booleans");
    int i = 0;
    for (const cJSON* elem = item->child; elem != nullptr; elem = elem->next, ++i) {
        if (!cJSON_IsBool(elem)) return bad_member(path, "populated", "an array of 48 booleans");
        stDesc.au8Populated[static_cast<size_t>(i)] = cJSON_IsTrue(elem) ? 1 : 0;
    }
    return 0;
}

// Applies the "faults" entries: each names its chip with "qspi" and "cs".
int read_faults(const cJSON* faults, BoardDesc& stDesc, const std::string& path) {
    // All faults are cleared first, so the file's list replaces the earlier faults instead of
    // adding to them; a later entry for the same chip overwrites an earlier one.
    stDesc.astFaults = {};
    for (const cJSON* entry = faults->child; entry != nullptr; entry = entry->next) {
        const cJSON* qspi = cJSON_GetObjectItemCaseSensitive(entry, "qspi");
        const cJSON* cs = cJSON_GetObjectItemCaseSensitive(entry, "cs");
        // Only an object with neither "qspi" nor "cs" is skipped with a warning; an entry with
        // just one of them, or a non-object, fails below.
        if (cJSON_IsObject(entry) && qspi == nullptr && cs == nullptr) {
            std::fprintf(stderr, "hwmodel: %s: a fault without \"qspi\" and \"cs\" is ignored\n", path.c_str());
            continue;
        }
        // valueint is the truncated value, so comparing it with valuedouble refuses qspi 1.5,
        // which would otherwise pass as chip 1.
        if (!cJSON_IsNumber(qspi) || !cJSON_IsNumber(cs) || !axi_chip_in_board(qspi->valueint, cs->valueint) ||
            qspi->valuedouble != qspi->valueint || cs->valuedouble != cs->valueint)
            return bad_member(path, "faults", "entries with \"qspi\" 0..11 and \"cs\" 0..3");
        std::string err;
        ChipFault stFault;
        if (model_chip_fault_parse(entry, stFault, err) != 0) {
            std::fprintf(stderr, "hwmodel: %s: qspi %d cs %d: %s\n", path.c_str(), qspi->valueint, cs->valueint,
                         err.c_str());
            return -1;
        }
        stDesc.astFaults[static_cast<size_t>(chip_index(qspi->valueint, cs->valueint))] = stFault;
    }
    return 0;
}

}  // namespace

BoardDesc board_desc_default() {
    BoardDesc stDesc;
    stDesc.au8Populated.fill(1);
    // All chips populated, 45 degrees, no faults; the rates and limits come from the hash and DRAM
    // models' defaults.
    stDesc.s32Temperature = 45;
    stDesc.u32ChipHashRate = BOARD_DEFAULT_HASH_RATE;
    stDesc.u32DagRate = BOARD_DEFAULT_DAG_RATE;
    stDesc.u32HashCpu = HASH_DEFAULT_CPU;
    stDesc.u32HashRateMax = HASH_DEFAULT_RATE_MAX;
    stDesc.u32RetentionMs = DRAM_DEFAULT_RETENTION_MS;
    stDesc.u32Faults = 0;
    return stDesc;
}

int board_desc_read(const std::string& hwdir, BoardDesc& stDesc) {
    const std::string path = board_path(hwdir);
    std::string text;
    const int rc = model_read_file(path, BOARD_FILE_MAX, text);
    // A return of 1 from model_read_file is taken as success, and stDesc is left unchanged.
    if (rc != 0) return rc == 1 ? 0 : -1;
    CJsonPtr root(cJSON_ParseWithLength(text.data(), text.size()));
    if (!root || !cJSON_IsObject(root.get())) {
        std::fprintf(stderr, "hwmodel: %s is not a JSON object\n", path.c_str());
        return -1;
    }
    BoardDesc stNew = stDesc;
    // Each scalar starts at its current value, so read_int can leave it alone when the member is
    // absent.
    double temp = stNew.s32Temperature;
    double hashRate = stNew.u32ChipHashRate;
    double dagRate = stNew.u32DagRate;
    double hashCpu = stNew.u32HashCpu;
    double hashRateMax = stNew.u32HashRateMax;
    double retention = stNew.u32RetentionMs;
    double boardVer = stNew.s32BoardVer;
    if (read_populated(root.get(), stNew, path) != 0 ||
        read_int(root.get(), "temperature", 0, BOARD_TEMP_MAX, temp, path) != 0 ||
        read_int(root.get(), "chip_hash_rate", 0, 4e9, hashRate, path) != 0 ||
        read_int(root.get(), "dag_rate", 0, 4e9, dagRate, path) != 0 ||
        read_int(root.get(), "hash_cpu", 1, 100, hashCpu, path) != 0 ||
        read_int(root.get(), "hash_rate_max", 0, 1e6, hashRateMax, path) != 0 ||
        read_int(root.get(), "retention_ms", 1, DRAM_RETENTION_MAX_MS, retention, path) != 0 ||
        read_int(root.get(), "board_ver", 0, 1, boardVer, path) != 0)
        return -1;
    const cJSON* faults = cJSON_GetObjectItemCaseSensitive(root.get(), "faults");
    // A non-array faults member is an error; an absent one keeps the faults already in stNew.
    if (faults != nullptr && !cJSON_IsArray(faults)) return bad_member(path, "faults", "an array");
    if (faults != nullptr && read_faults(faults, stNew, path) != 0) return -1;
    stNew.s32BoardVer = static_cast<int32_t>(boardVer);
    stNew.s32Temperature = static_cast<int32_t>(temp);
    stNew.u32ChipHashRate = static_cast<uint32_t>(hashRate);
    stNew.u32DagRate = static_cast<uint32_t>(dagRate);
    stNew.u32HashCpu = static_cast<uint32_t>(hashCpu);
    stNew.u32HashRateMax = static_cast<uint32_t>(hashRateMax);
    stNew.u32RetentionMs = static_cast<uint32_t>(retention);
    // The count includes every array entry, skipped ones too; without a faults member it is 0.
    stNew.u32Faults = faults != nullptr ? static_cast<uint32_t>(cJSON_GetArraySize(faults)) : 0;
    stDesc = stNew;
    return 0;
}

int board_desc_write(const std::string& hwdir, const BoardDesc& stDesc) {
    CJsonPtr root(cJSON_CreateObject());
    if (!root) return -1;
    cJSON* populated = cJSON_AddArrayToObject(root.get(), "populated");
    if (populated == nullptr) return -1;
    for (uint8_t u8 : stDesc.au8Populated) cJSON_AddItemToArray(populated, cJSON_CreateBool(u8 != 0));
    // The faults array is written empty: astFaults is not serialized, so a file written from a
    // description has no faults.
    cJSON_AddArrayToObject(root.get(), "faults");
    cJSON_AddNumberToObject(root.get(), "temperature", stDesc.s32Temperature);
    cJSON_AddNumberToObject(root.get(), "chip_hash_rate", stDesc.u32ChipHashRate);
    cJSON_AddNumberToObject(root.get(), "dag_rate", stDesc.u32DagRate);
    cJSON_AddNumberToObject(root.get(), "hash_cpu", stDesc.u32HashCpu);
    cJSON_AddNumberToObject(root.get(), "hash_rate_max", stDesc.u32HashRateMax);
    cJSON_AddNumberToObject(root.get(), "retention_ms", stDesc.u32RetentionMs);
    cJSON_AddNumberToObject(root.get(), "board_ver", stDesc.s32BoardVer);
    CJsonText text(cJSON_Print(root.get()));
    if (!text) return -1;
    // cJSON_Print's indented text, followed by a newline, becomes the whole file.
    return model_write_file(board_path(hwdir), std::string(text.get()) + "\n");
}

}  // namespace hwmodel
