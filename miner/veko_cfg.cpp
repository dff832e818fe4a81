/*
 * Reads the system settings into g_stCfgParam and keeps the small state files that the DAG and
 * clock set-up use. g_astCfgList holds each key's text, starting from the defaults. cfg_load_file
 * replaces a value only when its range or the currency list accepts it, and veko_cfg_analysis then
 * converts every entry into its field, so each numeric field stays within its range. One line
 * reader, which refuses over-long lines whole, serves the config, DAG count, clock and vmc files.
 * Files are written by renaming a synced temporary over the target. The vmc reader rebuilds the
 * bad-array lists and chip overflow bits in g_stAxiPriv from scratch on each call.
 */
#include "veko_cfg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "hwkit.h"
#include "owners.h"
#include "veko.h"
#include "veko_qspi.h"

// Defaults, overwritten by accepted values from the file. Every key except currency has a
// kSwitches row under the same name.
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

// 8640 ticks of 10 s make 86400 s.
constexpr int32_t kDynamicTimerMax = 8640;         // statistics ticks of 10 s: one day
constexpr int32_t kPeLevelMax = QSPI_PE_NUM * 8;  // largest error count of the 64k-DAG test

// Each numeric switch: its key in the table, the values it may take and its field.
struct CfgSwitch {
    std::string_view key;
    int32_t min;
    int32_t max;
    // A pointer to member, so one loop can store every switch into its own field.
    int32_t CFG_PARAM_S::*field;
};

constexpr CfgSwitch kSwitches[] = {
    {"frameNum", 1, 255, &CFG_PARAM_S::frameNum},
    {"boardVer", 0, 2, &CFG_PARAM_S::boardVer},
    {"chipVer", 1, 2, &CFG_PARAM_S::chipVer},
    {"enablePoll", 0, 1, &CFG_PARAM_S::enablePoll},
    {"enableQuickJob", 0, 1, &CFG_PARAM_S::enableQuickJob},
    {"enablePll", 0, 1, &CFG_PARAM_S::enablePll},
    {"enablePlDag", 0, 1, &CFG_PARAM_S::enablePlDag},
    {"enableFullDag", 0, 1, &CFG_PARAM_S::enableFullDag},
    {"enableCycleDag", 0, 1, &CFG_PARAM_S::enableCycleDag},
    {"dynamicTimer", 1, kDynamicTimerMax, &CFG_PARAM_S::dynamicTimer},
    {"enableDynamicPll", 0, 1, &CFG_PARAM_S::enableDynamicPll},
    {"enableWdt", 0, 1, &CFG_PARAM_S::enableWdt},
    {"peLevel", 0, kPeLevelMax, &CFG_PARAM_S::peLevel},
    {"enableSelfCheck", 0, 1, &CFG_PARAM_S::enableSelfCheck},
    {"enableReCheckAll", 0, 1, &CFG_PARAM_S::enableReCheckAll},
    {"enableFullMode", 0, 1, &CFG_PARAM_S::enableFullMode},
    {"abortType", 0, 2, &CFG_PARAM_S::abortType},
    {"abortQspi", 0, AXI_QSPI_NUM - 1, &CFG_PARAM_S::abortQspi},
    {"abortCs", 0, AXI_CS_NUM - 1, &CFG_PARAM_S::abortCs},
    {"startPe", 0, QSPI_PE_NUM - 1, &CFG_PARAM_S::startPe},
    {"endPe", 0, QSPI_PE_NUM - 1, &CFG_PARAM_S::endPe},
};
// The only table key without a switch is currency. Adding a key without a switch row breaks the
// build here.
static_assert(std::size(kSwitches) + 1 == CFG_LIST_NUM);

// The coins the "currency" key may name.
constexpr std::string_view kCurrencies[] = {"ETH", "ETC"};

// Returns null for an unknown key, which makes cfg_load_file drop the line.
CFG_LIST_S* cfg_find(std::string_view key) {
    for (auto& entry : g_astCfgList) {
        if (key == entry.as8Key) {
            return &entry;
        }
    }
    return nullptr;
}

const CfgSwitch* switch_find(std::string_view key) {
    for (const CfgSwitch& sw : kSwitches) {
        if (sw.key == key) {
            return &sw;
        }
    }
    return nullptr;
}

// A whole decimal number, nothing before or after it.
bool parse_decimal(std::string_view text, int32_t& value) {
    const char* end = text.data() + text.size();
    const auto res = std::from_chars(text.data(), end, value);
    // from_chars accepts no leading blank and no '+'. For example, " 5" and "+5" fail while "-3"
    // passes. Trailing text fails through the ptr check.
    return !text.empty() && res.ec == std::errc() && res.ptr == end;
}

// Whether value may be stored under key; a refusal is logged with the line number.
bool value_allowed(const char* path, int lineNo, const CFG_LIST_S& entry, std::string_view value) {
    // A key with no switch can only be currency, the one other table key.
    if (const CfgSwitch* sw = switch_find(entry.as8Key)) {
        int32_t v = 0;
        // A refused value keeps the earlier text. For example, boardVer 3 is outside 0..2, so the
        // old value stays.
        if (parse_decimal(value, v) && v >= sw->min && v <= sw->max) {
            return true;
        }
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s line %d: invalid %s \"%.*s\" (%d..%d), keeping %s\n", path,
                        lineNo, entry.as8Key, static_cast<int>(value.size()), value.data(), sw->min, sw->max,
                        entry.as8Value);
        return false;
    }
    // The match is exact, case included, so "eth" is refused.
    if (std::find(std::begin(kCurrencies), std::end(kCurrencies), value) != std::end(kCurrencies)) {
        return true;
    }
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s line %d: invalid %s \"%.*s\" (ETH or ETC), keeping %s\n", path,
                    lineNo, entry.as8Key, static_cast<int>(value.size()), value.data(), entry.as8Value);
    return false;
}

void cfg_load_file(const char* path) {
    FilePtr fp(std::fopen(path, "r"));
    if (!fp) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open %s file failed!\n", path);
        return;
    }
    std::string line;
    int rc;
    int lineNo = 0;
    // rc is -1 at end of file, 1 for an over-long line and 0 for a normal line. Over-long lines
    // still count toward the line number.
    while ((rc = veko_cfg_read_line(fp.get(), line)) >= 0) {
        ++lineNo;
        if (rc > 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s: line longer than %zu bytes ignored\n",
                            path, CFG_LINE_MAX);
            continue;
        }
        char key[HWKIT_KV_LEN] = {};
        char value[HWKIT_KV_LEN] = {};
        // A line the split rejects with 0 is skipped without a log entry.
        if (hwkit_cfg_str_to_kv(line.c_str(), key, value) == 0) {
            continue;
        }
        CFG_LIST_S* entry = cfg_find(key);
        // Unknown keys and refused values leave the table unchanged.
        if (entry != nullptr && value_allowed(path, lineNo, *entry, value)) {
            veko_cfg_copy_text(entry->as8Value, sizeof(entry->as8Value), value);
        }
    }
}

}  // namespace

// Reads up to '\n' or EOF without keeping the newline. Bytes past CFG_LINE_MAX are still consumed,
// so the next call starts on the next line.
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
    // A last line without a newline is still returned as 0. Only EOF with nothing read returns -1.
    if (c == EOF && line.empty() && !tooLong) {
        return -1;
    }
    if (tooLong) {
        line.clear();
        return 1;
    }
    return 0;
}

// Copies at most size - 1 bytes and always adds the terminator, so a longer src is cut. A size of
// 0 writes nothing.
void veko_cfg_copy_text(char* dst, size_t size, const char* src) {
    if (size == 0) {
        return;
    }
    size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Decimal with saturation to int32. Text with no digits gives 0. errno is cleared but never read.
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
    // The table holds only defaults and values that passed their range.
    for (const CfgSwitch& sw : kSwitches) {
        // cfg_find never returns null here because every switch key is in the table. Each stored
        // text is either a default or a value that passed its range on load.
        g_stCfgParam.*sw.field = veko_cfg_atoi(cfg_find(sw.key)->as8Value);
    }
    // The same text goes to both the currency field and the DAG currency field.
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
    // Logs the numeric fields first, then the pool's text fields and port.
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

// Returns the length read, -1 when the file cannot be opened, and -2 for a size of 0 or a file
// that does not fit. buf is always terminated.
int veko_cfg_read_file(const char* path, char* buf, size_t size) {
    if (size == 0) {
        return -2;
    }
    buf[0] = '\0';
    FilePtr fp(std::fopen(path, "r"));
    if (!fp) {
        return -1;
    }
    size_t len = std::fread(buf, 1, size - 1, fp.get());
    // A file of exactly size - 1 bytes fits, because the extra fgetc finds EOF. For example, with
    // size 16, reading 15 bytes with another byte left empties buf and refuses the file.
    if (len == size - 1 && std::fgetc(fp.get()) != EOF) {
        buf[0] = '\0';
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s is larger than %zu bytes, refused\n", path,
                        size - 1);
        return -2;
    }
    buf[len] = '\0';
    return static_cast<int>(len);
}

// Writes to a temporary beside path, syncs it and renames it over path, so a reader sees either
// the old file or the whole new one. On failure the temporary is removed and errno holds the first
// error.
int veko_cfg_write_file(const char* path, const char* text, size_t len) {
    std::string tmp = std::string(path) + ".XXXXXX";
    // mkstemp replaces the XXXXXX in place, so the string must be writable.
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        return -1;
    }
    FilePtr fp(fdopen(fd, "w"));
    if (!fp) {
        int err = errno;
        // fdopen failed, so the descriptor still belongs to this function and is closed here.
        close(fd);
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // mkstemp creates the file with mode 0600; this widens it to 0644.
    fchmod(fd, 0644);
    bool ok = std::fwrite(text, 1, len, fp.get()) == len && std::fflush(fp.get()) == 0 &&
              fsync(fd) == 0;
    int err = errno;
    // release hands the stream straight to fclose so that its error can be checked. FilePtr would
    // close it without reporting.
    if (std::fclose(fp.release()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok || rename(tmp.c_str(), path) != 0) {
        // Keeps the write error when writing failed; otherwise errno holds the rename error.
        err = ok ? errno : err;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}

namespace {

// "DagCnt=%d" with the number alone after the equals sign.
bool parse_dag_cnt(const std::string& line, int32_t& value) {
    constexpr std::string_view kKey = "DagCnt=";
    std::string_view text(line);
    if (text.substr(0, kKey.size()) != kKey) {
        return false;
    }
    text.remove_prefix(kKey.size());
    // Accepts trailing blanks and CR, so "DagCnt=12\r" gives 12. "DagCnt= 12" fails because
    // from_chars takes no leading blank.
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) {
        text.remove_suffix(1);
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// Takes "NAME=" and a decimal number up to the delimiter (or the end when delim is 0).
bool take_field(std::string_view& text, std::string_view name, char delim, int64_t& value) {
    // Fields are taken in order because text is advanced past each one. After a failure, text is
    // left part-consumed.
    if (text.substr(0, name.size()) != name) {
        return false;
    }
    text.remove_prefix(name.size());
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An end equal to data means no digits were found.
    if (ec != std::errc() || end == text.data()) {
        return false;
    }
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    if (delim != 0) {
        if (text.empty() || text.front() != delim) {
            return false;
        }
        text.remove_prefix(1);
    }
    return true;
}

// "qspi=%d,cs=%d,pll=%u"
bool parse_pll_line(const std::string& line, int& qspi, int& cs, uint32_t& pll) {
    std::string_view text(line);
    // Parsed as 64-bit so that any pll up to UINT32_MAX fits and negatives can be refused. For
    // example, "pll=-1" is rejected below.
    int64_t q = 0;
    int64_t c = 0;
    int64_t p = 0;
    if (!take_field(text, "qspi=", ',', q) || !take_field(text, "cs=", ',', c) ||
        !take_field(text, "pll=", 0, p)) {
        return false;
    }
    if (q < INT32_MIN || q > INT32_MAX || c < INT32_MIN || c > INT32_MAX || p < 0 ||
        p > UINT32_MAX) {
        return false;
    }
    qspi = static_cast<int>(q);
    cs = static_cast<int>(c);
    pll = static_cast<uint32_t>(p);
    return true;
}

// Clamped to the table bounds, so a wrong count cannot index past the arrays.
int qspi_limit() {
    return std::clamp(g_stAxiPriv.s32QspiNum, 0, AXI_QSPI_NUM);
}

int cs_limit() {
    return std::clamp(g_stAxiPriv.s32CsNum, 0, AXI_CS_NUM);
}

// Run before each vmc read. It zeroes the counts and tables but leaves the non-chip bits of
// u64VmcOverFlow.
void vmc_clear() {
    AXI_PRIV_S& priv = g_stAxiPriv;
    priv.s32VmcChipCnt = 0;
    priv.s32VmcArrayCnt = 0;
    // The chip bits are set again by this read and by the capacity check after it; they stay
    // until the next read, through the transfer reset, for the status pages.
    priv.u64VmcOverFlow &= ~VEKO_VMC_CHIP_BITS;
    std::memset(priv.aaau32FailArray, 0, sizeof(priv.aaau32FailArray));
    std::memset(priv.aaau32FailArrayCopy, 0, sizeof(priv.aaau32FailArrayCopy));
    std::memset(priv.aau32FailArrayLen, 0, sizeof(priv.aau32FailArrayLen));
}

// A field of a vmc line: a whole decimal number, blanks around it allowed.
bool vmc_field(std::string_view text, int32_t& value) {
    constexpr std::string_view kBlanks = " \t\r";
    const size_t from = text.find_first_not_of(kBlanks);
    if (from == std::string_view::npos) {
        return false;
    }
    // Trims blanks on both sides; for example, " 7\r" becomes "7".
    text = text.substr(from, text.find_last_not_of(kBlanks) - from + 1);
    return parse_decimal(text, value);
}

// One chip line: "qspi,cs," then "index," per bad array (0 .. arrays - 1). A line with a bad
// field is refused whole: the chip is not listed.
void vmc_read_line(const std::string& line, uint32_t limit, int32_t arrays) {
    const std::string_view text(line);
    const size_t first = text.find(',');
    const size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
    int32_t qspi = 0;
    int32_t cs = 0;
    // qspi is the text before the first comma and cs the text up to the second comma. With no
    // second comma, cs runs to the end of the line.
    if (first == std::string_view::npos || !vmc_field(text.substr(0, first), qspi) ||
        !vmc_field(text.substr(first + 1, second == std::string_view::npos ? second : second - first - 1), cs)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "vmc line = %s, failed\n", line.c_str());
        return;
    }
    if (!axi_chip_in_board(qspi, cs)) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "vmc line = %s, chip out of range\n", line.c_str());
        return;
    }
    AXI_PRIV_S& priv = g_stAxiPriv;
    // A chip whose interrupt failed is skipped and not counted.
    if (priv.aas32IrqFail[qspi][cs] == 1) {
        return;
    }
    std::array<uint32_t, AXI_FAIL_ARRAY_LEN> entries{};
    uint32_t count = 0;
    size_t pos = second == std::string_view::npos ? text.size() : second + 1;
    // Each array index must end with a comma; text after the last comma is ignored. For example,
    // "1,2,5,9," lists arrays 5 and 9 for qspi 1, cs 2.
    for (size_t comma; (comma = text.find(',', pos)) != std::string_view::npos; pos = comma + 1) {
        int32_t index = 0;
        if (!vmc_field(text.substr(pos, comma - pos), index) || index < 0 || index >= arrays) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "vmc line = %s, array index outside 0..%d, refused\n",
                            line.c_str(), arrays - 1);
            return;
        }
        if (count < limit) {
            // Stored one-based, so "1,2,5," keeps 6. Entries past the limit are counted but not
            // stored.
            entries[count] = static_cast<uint32_t>(index) + 1;
        }
        ++count;
    }
    if (count == 0) {
        // A chip with no bad arrays gets the QSPI_NO_FAIL_ARRAY marker in its first slot, with a
        // length of 0.
        entries[0] = QSPI_NO_FAIL_ARRAY;
    }
    // For example, with a limit of 32, a line holding 40 indexes keeps the first 32, sets bit qspi
    // * AXI_CS_NUM + cs and records 40 as the length.
    if (count > limit) {
        priv.u64VmcOverFlow |= uint64_t{1} << (qspi * AXI_CS_NUM + cs);
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "qspi=%d, cs=%d: %u bad arrays, only %u kept\n",
                        qspi, cs, count, limit);
    }
    std::copy(entries.begin(), entries.end(), priv.aaau32FailArray[qspi][cs]);
    priv.aau32FailArrayLen[qspi][cs] = count;  // all of them: the capacity check needs the real count
    priv.s32VmcChipCnt += 1;
    // The total adds the full count, including entries past the limit.
    priv.s32VmcArrayCnt += static_cast<int32_t>(count);
}

}  // namespace

// A missing or unreadable file sets the count to 0. A line that does not parse, or a value of -1,
// keeps the count already held. Always returns 0.
int veko_cfg_read_dag_cnt() {
    FilePtr fp(std::fopen(VEKO_DAG_CNT_FILE, "r"));
    if (!fp) {
        if (errno == ENOENT) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "/tmp/dag_cnt.txt not exit\n");
        } else {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open dag_cnt.txt fail!\n");
        }
        g_stAxiPriv.s32DagCnt = 0;
        return 0;
    }
    std::string line;
    int32_t value = 0;
    if (veko_cfg_read_line(fp.get(), line) == 0 && parse_dag_cnt(line, value) && value != -1) {
        g_stAxiPriv.s32DagCnt = value;
    }
    return 0;
}

int veko_cfg_write_dag_cnt() {
    char text[32];
    // "DagCnt=" plus any int and a newline fits the 32-byte buffer.
    int len = std::snprintf(text, sizeof(text), "DagCnt=%d\n", g_stAxiPriv.s32DagCnt);
    if (veko_cfg_write_file(VEKO_DAG_CNT_FILE, text, static_cast<size_t>(len)) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open /tmp/dag_cnt.txt fail!\n");
        return -1;
    }
    return 0;
}

// Each accepted line sets one chip's clock. Chips off the board are skipped silently; malformed
// lines are logged. A non-zero clock that differs from the non-zero web clock marks the chip as
// clocked down last time.
int veko_cfg_read_init_pll() {
    FilePtr fp(std::fopen(VEKO_PLL_FILE, "r"));
    if (!fp) {
        if (errno == ENOENT) {
            hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "/mnt/pll.txt not exit\n");
        } else {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open pll.txt fail!\n");
        }
        return -1;
    }
    AXI_PRIV_S& priv = g_stAxiPriv;
    std::string line;
    int qspi = 0;
    int cs = 0;
    uint32_t pll = 0;
    int rc;
    int lineNo = 0;
    while ((rc = veko_cfg_read_line(fp.get(), line)) >= 0) {
        ++lineNo;
        // A bad line is refused alone; the lines after it still count. 0 is "no clock kept".
        if (rc > 0 || !parse_pll_line(line, qspi, cs, pll) ||
            (pll != 0 && !veko_qspi_pll_legal(static_cast<int>(std::min<uint32_t>(pll, INT32_MAX))))) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "%s line %d refused\n", VEKO_PLL_FILE, lineNo);
            continue;
        }
        if (qspi < 0 || qspi >= qspi_limit() || cs < 0 || cs >= cs_limit()) {
            continue;
        }
        priv.aau32ChipFreq[qspi][cs] = pll;
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "############# qspi:%d, cs%d, init pll:%u\n", qspi, cs, pll);
        int32_t webPll = g_stCfgParam.aas32ChipPll[qspi][cs];
        if (pll != 0 && webPll != 0 && static_cast<uint32_t>(webPll) != pll) {
            priv.aas32FreqDown[qspi][cs] = 1;
            hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "############# qspi:%d, cs%d, down last time\n\n",
                            qspi, cs);
        }
    }
    return 0;
}

// Writes one line per chip in use. A chip with no kept clock writes its current frequency instead.
int veko_cfg_write_init_pll() {
    const AXI_PRIV_S& priv = g_stAxiPriv;
    std::string text;
    char line[64];
    for_each_chip_in_use([&](int qspi, int cs) {
        uint32_t pll = priv.aau32ChipFreq[qspi][cs];
        if (pll == 0) {
            pll = static_cast<uint32_t>(veko_qspi_get_freq(qspi, cs));
        }
        int len = std::snprintf(line, sizeof(line), "qspi=%d,cs=%d,pll=%u\n", qspi, cs, pll);
        text.append(line, static_cast<size_t>(len));
    });
    if (veko_cfg_write_file(VEKO_PLL_FILE, text.data(), text.size()) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open pll.txt fail!\n");
        return -1;
    }
    return 0;
}

int veko_cfg_read_vmc_file() {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "Enter read vmc file function\n");
    // Cleared first, so a missing or too-small file leaves every list empty.
    vmc_clear();
    FilePtr fp(std::fopen(VEKO_VMC_FILE, "r"));
    if (!fp) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "open vmc file failed!\n");
        return -1;
    }
    struct stat st {};
    long size = fstat(fileno(fp.get()), &st) == 0 ? static_cast<long>(st.st_size) : 0;
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "vmc file=%s, size=%d\n", VEKO_VMC_FILE,
                    static_cast<int>(std::min<long>(size, INT32_MAX)));
    // A file of 4 bytes or fewer is refused and adds no chip.
    if (size <= 4) {
        hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "vmc file size error\n");
        return -1;
    }
    // Board version 0 keeps 32 entries per chip and checks indexes against QSPI_ARRAY_NUM_V0.
    // Other versions use AXI_FAIL_ARRAY_LEN and QSPI_ARRAY_NUM.
    const uint32_t limit = g_stCfgParam.boardVer != 0 ? AXI_FAIL_ARRAY_LEN : 32;
    const int32_t arrays = g_stCfgParam.boardVer != 0 ? QSPI_ARRAY_NUM : QSPI_ARRAY_NUM_V0;
    std::string line;
    int rc;
    while ((rc = veko_cfg_read_line(fp.get(), line)) >= 0) {
        if (rc > 0) {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "vmc line longer than %zu bytes ignored\n",
                            CFG_LINE_MAX);
            continue;
        }
        // Any line holding "//" anywhere is skipped whole, not only from the slashes on.
        if (line.find("//") != std::string::npos) {
            continue;
        }
        vmc_read_line(line, limit, arrays);
    }
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "Leave read vmc file function\n");
    return 0;
}
