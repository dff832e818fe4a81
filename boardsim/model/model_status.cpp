/*
 * Renders the whole board state as formatted JSON text for the status view. model_state_to_json
 * creates one root object and passes it, in a fixed order, to helpers that each add one group of
 * members; the chip list and the DAG group come from model_chips_to_json and model_dag_to_json.
 * Fixed arrays become JSON number arrays through int_array. The two ring logs are replayed oldest
 * first from their running counters. The caller holds the state lock, so all groups describe the
 * same moment.
 */
#include "model_status.h"

#include "model_chip.h"
#include "model_dag.h"
#include "model_util.h"

#include <cstdio>
#include <cstring>

namespace hwmodel {

namespace {

// cJSON stores every number as a double; each 32-bit value converts exactly.
void add_int(cJSON* obj, const char* name, double value) { cJSON_AddNumberToObject(obj, name, value); }

// There are two overloads, one for std::array members and one for plain C arrays, and both run the
// same element loop.
template <typename T, size_t N>
cJSON* int_array(const std::array<T, N>& values) {
    cJSON* arr = cJSON_CreateArray();
    for (const T& v : values) cJSON_AddItemToArray(arr, cJSON_CreateNumber(static_cast<double>(v)));
    return arr;
}

template <typename T, size_t N>
cJSON* int_array(const T (&values)[N]) {
    cJSON* arr = cJSON_CreateArray();
    for (const T& v : values) cJSON_AddItemToArray(arr, cJSON_CreateNumber(static_cast<double>(v)));
    return arr;
}

void add_power(cJSON* root, const ModelState& s) {
    cJSON* power = cJSON_AddObjectToObject(root, "power");
    add_int(power, "on", s.s32PowerOn);
    add_int(power, "volt", s.s32PowerVolt);
    add_int(power, "changes", s.u32PowerChanges);
    add_int(root, "temperature", s.s32Temperature);
    cJSON* fan = cJSON_AddObjectToObject(root, "fan");
    add_int(fan, "enabled", s.u32FanEnabled);
    add_int(fan, "duty", s.u32FanDuty);
}

void add_gpio(cJSON* root, const ModelState& s) {
    cJSON* gpio = cJSON_AddObjectToObject(root, "gpio");
    cJSON* levels = cJSON_AddObjectToObject(gpio, "levels");
    // Only pins whose driven bit is set appear, keyed by decimal pin number; for example driven
    // 0x2000 with levels 0 gives {"13": 0}.
    for (int pin = 0; pin < MODEL_GPIO_PINS; ++pin) {
        const uint64_t bit = uint64_t{1} << pin;
        if ((s.u64GpioDriven & bit) != 0) add_int(levels, std::to_string(pin).c_str(), (s.u64GpioLevels & bit) != 0 ? 1 : 0);
    }
    add_int(gpio, "change_count", s.u32GpioChanges);
    cJSON* changes = cJSON_AddArrayToObject(gpio, "changes");
    const uint32_t total = s.u32GpioChanges;
    // Sequence numbers start at 1 and the ring keeps the last MODEL_GPIO_LOG changes. With a total
    // of 300 and a log of 256 the loop shows 45..300, reading slot (seq-1) % 256, so change 300 is
    // in slot 43. With a total of 0, first is 1 and the loop does not run.
    const uint32_t first = total > MODEL_GPIO_LOG ? total - MODEL_GPIO_LOG + 1 : 1;
    // seq != 0 ends the loop when seq wraps past the top of uint32, which happens when total is
    // 0xFFFFFFFF, because seq <= total is then always true.
    for (uint32_t seq = first; seq <= total && seq != 0; ++seq) {
        const GpioChange& c = s.astGpioLog[(seq - 1) % MODEL_GPIO_LOG];
        cJSON* item = cJSON_CreateObject();
        add_int(item, "seq", c.u32Seq);
        add_int(item, "pin", c.s32Pin);
        add_int(item, "level", c.s32Level);
        add_int(item, "ms", static_cast<double>(c.u64TimeMs));
        cJSON_AddItemToArray(changes, item);
    }
}

void add_watchdog(cJSON* root, const ModelState& s) {
    cJSON* wd = cJSON_AddObjectToObject(root, "watchdog");
    add_int(wd, "open", s.stWatchdog.s32Open);
    add_int(wd, "enabled", s.stWatchdog.s32Enabled);
    add_int(wd, "timeout", s.stWatchdog.s32Timeout);
    add_int(wd, "keepalives", s.stWatchdog.u32Keepalives);
    add_int(wd, "last_keepalive_ms", static_cast<double>(s.stWatchdog.u64LastKeepaliveMs));
}

void add_board_info(cJSON* driver, const DriverState& d) {
    cJSON* info = cJSON_AddObjectToObject(driver, "board_info");
    const AXI_BOARD_INFO_S& b = d.stBoardInfo;
    add_int(info, "count", d.u32BoardInfoCount);
    add_int(info, "board_ver", b.s32BoardVer);
    add_int(info, "qspi_used", b.s32QspiUsed);
    add_int(info, "cs_used", b.s32CsUsed);
    add_int(info, "cs_sel", b.s32CsSel);
    add_int(info, "qspi_sel", b.s32QspiSel);
    add_int(info, "start_pe", b.s32StartPe);
    add_int(info, "end_pe", b.s32EndPe);
    cJSON* chipOk = cJSON_AddArrayToObject(info, "chip_ok");
    // chip_ok is written row by row as nested arrays, one inner array per row of aau8ChipOk.
    for (const auto& row : b.aau8ChipOk) cJSON_AddItemToArray(chipOk, int_array(row));
}

void add_driver(cJSON* root, const DriverState& d) {
    cJSON* driver = cJSON_AddObjectToObject(root, "driver");
    cJSON* printk = cJSON_AddObjectToObject(driver, "printk");
    add_int(printk, "set", d.s32PrintkSet);
    add_int(printk, "job", d.stPrintk.s32JobPrintk);
    add_int(printk, "int", d.stPrintk.s32IntPrintk);
    add_board_info(driver, d);
    cJSON* setInt = cJSON_AddObjectToObject(driver, "set_int");
    add_int(setInt, "count", d.u32SetIntCount);
    add_int(setInt, "enable", d.stSetInt.u8Enable);
    add_int(setInt, "qspi_used", d.stSetInt.s32QspiUsed);
    add_int(setInt, "qspi_sel", d.stSetInt.s32QspiSel);
    add_int(driver, "jobs", d.u32Jobs);
    add_int(driver, "jobs_without_dag", d.u32JobsNoDag);
    add_int(driver, "jobs_other_epoch", d.u32JobsOtherEpoch);
    cJSON* job = cJSON_AddObjectToObject(driver, "last_job");
    cJSON_AddItemToObject(job, "header", int_array(d.stLastJob.au32Header));
    cJSON_AddItemToObject(job, "boundary", int_array(d.stLastJob.au32Boundary));
    add_int(driver, "nonce_sends", d.u32NonceSends);
    add_int(driver, "nl_results", d.u32NlResults);
    add_int(driver, "nl_dropped", d.u32NlDropped);
    add_int(driver, "xfers", d.u32Xfers);
    cJSON_AddItemToObject(driver, "xfer_cs", int_array(d.as32XferCs));
    add_int(driver, "abort_count", d.u32Aborts);
    cJSON* abortChips = cJSON_AddArrayToObject(driver, "abort_chips");
    for (const auto& row : d.aau32AbortCount) cJSON_AddItemToArray(abortChips, int_array(row));
    cJSON* aborts = cJSON_AddArrayToObject(driver, "aborts");
    // Same ring scheme as the GPIO log: with 20 aborts and a log of 16 the loop shows seqs 5..20,
    // read from slot (seq-1) % 16.
    const uint32_t first = d.u32Aborts > MODEL_ABORT_LOG ? d.u32Aborts - MODEL_ABORT_LOG + 1 : 1;
    for (uint32_t seq = first; seq <= d.u32Aborts && seq != 0; ++seq) {
        const AbortRecord& a = d.astAbortLog[(seq - 1) % MODEL_ABORT_LOG];
        cJSON* item = cJSON_CreateObject();
        add_int(item, "seq", a.u32Seq);
        add_int(item, "qspi", a.s32Qspi);
        add_int(item, "cs", a.s32Cs);
        cJSON_AddItemToArray(aborts, item);
    }
    add_int(driver, "unknown_requests", d.u32UnknownRequests);
}

void add_misc(cJSON* root, const ModelState& s) {
    cJSON* dagk = cJSON_AddObjectToObject(root, "dagk");
    add_int(dagk, "opens", s.u32DagkOpens);
    add_int(dagk, "flushes", s.u32DagkFlushes);
    cJSON_AddItemToObject(root, "dag", model_dag_to_json(s));
    cJSON* nl = cJSON_AddObjectToObject(root, "netlink");
    add_int(nl, "to_driver", s.stNetlink.u32Count);
    add_int(nl, "last_proto", s.stNetlink.s32LastProto);
    add_int(nl, "last_len", s.stNetlink.u32LastLen);
    cJSON* events = cJSON_AddObjectToObject(root, "events");
    add_int(events, "reboot", s.u32Reboots);
    add_int(events, "flash_unlock", s.u32FlashUnlocks);
    cJSON* update = cJSON_AddObjectToObject(root, "update");
    add_int(update, "count", s.u32Updates);
    // The image name may fill its buffer with no terminating zero; strnlen keeps the copy within
    // the buffer size.
    const std::string image(s.as8UpdateImage.data(), strnlen(s.as8UpdateImage.data(), s.as8UpdateImage.size()));
    cJSON_AddStringToObject(update, "image", image.c_str());
    cJSON* board = cJSON_AddObjectToObject(root, "board");
    cJSON_AddItemToObject(board, "populated", int_array(s.stBoard.au8Populated));
    add_int(board, "chip_hash_rate", s.stBoard.u32ChipHashRate);
    add_int(board, "dag_rate", s.stBoard.u32DagRate);
    add_int(board, "hash_cpu", s.stBoard.u32HashCpu);
    add_int(board, "hash_rate_max", s.stBoard.u32HashRateMax);
    add_int(board, "retention_ms", s.stBoard.u32RetentionMs);
    add_int(board, "faults", s.stBoard.u32Faults);
    add_int(board, "board_ver", s.stBoard.s32BoardVer);
}

void add_qspi(cJSON* root, const ModelState& s) {
    const QspiMasters& q = s.stQspi;
    cJSON* qspi = cJSON_AddObjectToObject(root, "qspi");
    add_int(qspi, "frames", q.u32Frames);
    add_int(qspi, "frames_in_reset", q.u32FramesInReset);
    add_int(qspi, "frames_no_chip", q.u32FramesNoChip);
    add_int(qspi, "push_overflows", q.u32PushOverflows);
    add_int(qspi, "unclocked_xfers", q.u32UnclockedXfers);
    cJSON_AddItemToObject(qspi, "clock_div", int_array(q.au32ClockDiv));
    cJSON_AddItemToObject(root, "chips", model_chips_to_json(s));
}

void add_registers(cJSON* root, const ModelState& s) {
    cJSON* regs = cJSON_AddObjectToObject(root, "registers");
    // Zero registers are skipped, so only registers holding a value are listed. The key is the
    // byte offset, index times 4, padded to three hex digits: register 960 gives "0xF00" and
    // register 1 gives "0x004".
    for (size_t i = 0; i < s.au32Regs.size(); ++i) {
        if (s.au32Regs[i] == 0) continue;
        char name[16];
        std::snprintf(name, sizeof(name), "0x%03zX", i * 4);
        add_int(regs, name, s.au32Regs[i]);
    }
    add_int(root, "bad_register_accesses", s.u32BadRegAccesses);
}

}  // namespace

// Returns 0 with out replaced, or -1 when cJSON cannot create the root or print it, leaving out
// untouched.
int model_state_to_json(const ModelState& stState, std::string& out) {
    CJsonPtr root(cJSON_CreateObject());
    if (!root) return -1;
    add_power(root.get(), stState);
    add_gpio(root.get(), stState);
    add_watchdog(root.get(), stState);
    add_driver(root.get(), stState.stDriver);
    add_misc(root.get(), stState);
    add_qspi(root.get(), stState);
    add_registers(root.get(), stState);
    // cJSON_Print gives indented text, or null on failure, which returns -1; CJsonText frees the
    // printed buffer after it is copied into out.
    CJsonText text(cJSON_Print(root.get()));
    if (!text) return -1;
    out.assign(text.get());
    return 0;
}

}  // namespace hwmodel
