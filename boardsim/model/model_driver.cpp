/*
 * Handles the ioctl requests of /dev/axi and /dev/dagk against the model state. model_axi_ioctl
 * finds the request in a table by its full code, copies the caller's record and calls the handler,
 * which updates driver counters and chip state. Transfers go to model_chip_read and
 * model_chip_write, job and nonce requests fill each unit's page, and board info and aborts decide
 * which chips take jobs. The handlers that change whether a chip holds a job call
 * model_dram_update so DRAM keeping follows. /dev/dagk accepts only the cache flush, which it
 * hands to model_dag_flush.
 */
#include "model_driver.h"

#include "model_chip.h"
#include "model_dag.h"
#include "model_dram.h"
#include "model_regs.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hwmodel {

namespace {

// Follows the ioctl convention: -1, with the reason in errno.
int fail(int err) {
    errno = err;
    return -1;
}

template <typename T>
T load(const void* arg) {
    // memcpy lets arg be any address, whether or not it is aligned for T.
    T rec;
    std::memcpy(&rec, arg, sizeof(T));
    return rec;
}


int set_int(ModelState* s, void* arg) {
    DriverState& d = s->stDriver;
    d.stSetInt = load<AXI_SET_INT_S>(arg);
    ++d.u32SetIntCount;
    return 0;
}

// One chip-register transfer: count words at addr, addr + 4, ... The broadcast block
// (channel 12, chip select 12) writes to every chip it reaches and reads from the first.
int qspi_xfer(ModelState* s, void* arg) {
    DriverState& d = s->stDriver;
    AXI_QSPI_XFER_S x = load<AXI_QSPI_XFER_S>(arg);
    // A broadcast needs channel AXI_QSPI_NUM with cs AXI_QSPI_BROADCAST_CS. Otherwise the position
    // must be on the board, the length 1..AXI_QSPI_XFER_WORDS, and the direction 0 (read) or 1
    // (write).
    const bool broadcast = x.s32Qspi == AXI_QSPI_NUM && x.s32Cs == AXI_QSPI_BROADCAST_CS;
    if ((!axi_chip_in_board(x.s32Qspi, x.s32Cs) && !broadcast) || x.s32Len < 1 || x.s32Len > AXI_QSPI_XFER_WORDS ||
        (x.s32Dir != 0 && x.s32Dir != 1)) {
        std::fprintf(stderr, "hwmodel: QSPI_XFER refused: channel %d cs %d len %d dir %d\n", x.s32Qspi, x.s32Cs,
                     x.s32Len, x.s32Dir);
        return fail(EINVAL);
    }
    ++d.u32Xfers;
    d.as32XferCs[static_cast<size_t>(x.s32Qspi)] = x.s32Cs;
    // A transfer on a channel whose clock divider is still 0 is carried out but counted.
    if (s->stQspi.au32ClockDiv[static_cast<size_t>(x.s32Qspi)] == 0) ++s->stQspi.u32UnclockedXfers;
    int first = -1;
    for (int chip = 0; chip < MODEL_CHIPS; ++chip) {
        const bool target = broadcast ? model_broadcast_target(s, chip) : chip == chip_index(x.s32Qspi, x.s32Cs);
        if (!target) continue;
        // Writes go to each target in chip order; the lowest-numbered target is remembered for
        // reads.
        if (first < 0) first = chip;
        if (x.s32Dir == 1)
            for (int32_t k = 0; k < x.s32Len; ++k)
                model_chip_write(s, chip, x.u32Addr + 4u * static_cast<uint32_t>(k), x.au32Data[k]);
    }
    if (x.s32Dir == 0) {
        for (int32_t k = 0; k < x.s32Len; ++k)
            x.au32Data[k] = first >= 0 ? model_chip_read(s, first, x.u32Addr + 4u * static_cast<uint32_t>(k)) : 0;
        // Only a read copies the record back, so a write leaves the caller's buffer untouched.
        std::memcpy(arg, &x, sizeof(x));
    }
    return 0;
}

// The chips declared working take the jobs from now on (an aborted one again when declared).
int board_info(ModelState* s, void* arg) {
    DriverState& d = s->stDriver;
    d.stBoardInfo = load<AXI_BOARD_INFO_S>(arg);
    ++d.u32BoardInfoCount;
    // Every chip is reassigned from the record. A chip aborted earlier takes jobs again when
    // marked OK, and one not marked OK stops taking them; u32HasJob is not changed here.
    for (int chip = 0; chip < MODEL_CHIPS; ++chip)
        s->astChips[static_cast<size_t>(chip)].u32TakesJobs =
            d.stBoardInfo.aau8ChipOk[chip / AXI_CS_NUM][chip % AXI_CS_NUM] != 0 ? 1 : 0;
    return 0;
}

// A job for a chip that holds no dataset, or another epoch's than the light cache the
// logic saw at the last flush, is counted: the chip can only find wrong results.
void count_job(ModelState* s, ChipState& c) {
    // With no valid flush, the expected epoch is -1.
    const int32_t epoch = s->stDagFlushed.u32Valid != 0 ? s->stDagFlushed.s32Epoch : -1;
    if (c.stDag.u32Held == 0) {
        ++c.u32JobsNoDag;
        ++s->stDriver.u32JobsNoDag;
    } else if (c.stDag.s32Epoch != epoch) {
        ++c.u32JobsOtherEpoch;
        ++s->stDriver.u32JobsOtherEpoch;
    }
}

int send_job(ModelState* s, void* arg) {
    DriverState& d = s->stDriver;
    d.stLastJob = load<AXI_JOB_S>(arg);
    ++d.u32Jobs;
    // Every job-taking chip starts each unit on the new job from its start nonce; results
    // of the old job still waiting in the slots are dropped.
    for (int chip = 0; chip < MODEL_CHIPS; ++chip) {
        ChipState& c = s->astChips[static_cast<size_t>(chip)];
        // A chip that takes no jobs, or is absent, keeps its old pages and its job state.
        if (c.u32TakesJobs == 0 || !model_chip_present(s, chip)) continue;
        count_job(s, c);
        c.u32HasJob = 1;
        for (size_t pe = 0; pe < CHIP_PES; ++pe)
            for (size_t u = 0; u < CHIP_UNITS; ++u) {
                auto& page = c.aaau32Unit[pe][u];
                // Clearing the event word empties both result slots.
                page[UNIT_EVENT_WORD] = 0;
                for (size_t k = 0; k < 8; ++k) {
                    page[UNIT_HEADER_WORD + k] = d.stLastJob.au32Header[k];
                    page[UNIT_BOUNDARY_WORD + k] = d.stLastJob.au32Boundary[k];
                }
                // Tried counters restart at 0 for every unit. Start nonces stay as the last
                // SEND_NONCE set them.
                c.aau64Tried[pe][u] = 0;
            }
        // With u32HasJob now set, a chip that holds a dataset can have its arrays kept by reading.
        model_dram_update(s, chip);
    }
    return 0;
}

// The nonce space split evenly over the chips that take jobs (channel-major order), and
// each chip's share over its 48 units.
int send_nonce(ModelState* s, void* /*arg*/) {
    DriverState& d = s->stDriver;
    ++d.u32NonceSends;
    uint64_t chips = 0;
    // Chips are counted by u32TakesJobs alone, present or not, and each counted chip takes a share
    // in the loop below.
    for (const ChipState& c : s->astChips) chips += c.u32TakesJobs != 0 ? 1 : 0;
    if (chips == 0) return 0;
    // With 4 chips, chipSpan = UINT64_MAX / 4, and unit u of engine pe on the third chip (k = 2)
    // starts at 2 * chipSpan + (pe * CHIP_UNITS + u) * unitSpan. The remainders of the divisions
    // are never handed out.
    const uint64_t chipSpan = UINT64_MAX / chips;
    const uint64_t unitSpan = chipSpan / (CHIP_PES * CHIP_UNITS);
    uint64_t k = 0;
    for (ChipState& c : s->astChips) {
        if (c.u32TakesJobs == 0) continue;
        for (size_t pe = 0; pe < CHIP_PES; ++pe)
            for (size_t u = 0; u < CHIP_UNITS; ++u) {
                const uint64_t start = k * chipSpan + (pe * CHIP_UNITS + u) * unitSpan;
                auto& page = c.aaau32Unit[pe][u];
                // Both start-word pairs get the same 64-bit start, low word first.
                page[UNIT_START_WORD] = page[UNIT_START2_WORD] = static_cast<uint32_t>(start);
                page[UNIT_START_WORD + 1] = page[UNIT_START2_WORD + 1] = static_cast<uint32_t>(start >> 32);
                c.aau64Tried[pe][u] = 0;
            }
        // k counts only job-taking chips, so the shares stay contiguous in channel-major order.
        ++k;
    }
    return 0;
}

int set_printk(ModelState* s, void* arg) {
    DriverState& d = s->stDriver;
    d.stPrintk = load<AXI_PRINTK_S>(arg);
    d.s32PrintkSet = 1;
    return 0;
}

int abort_chip(ModelState* s, void* arg) {
    DriverState& d = s->stDriver;
    const AXI_ABORT_CHIP_S a = load<AXI_ABORT_CHIP_S>(arg);
    if (!axi_chip_in_board(a.s32Qspi, a.s32Cs)) {
        std::fprintf(stderr, "hwmodel: ABORT_CHIP refused: channel %d cs %d\n", a.s32Qspi, a.s32Cs);
        return fail(EINVAL);
    }
    ++d.aau32AbortCount[static_cast<size_t>(a.s32Qspi)][static_cast<size_t>(a.s32Cs)];
    // The chip stops its job: from now on only refresh keeps its DRAM.
    const int chip = chip_index(a.s32Qspi, a.s32Cs);
    // The chip takes jobs again only after a later BOARD_INFO marks it OK.
    s->astChips[static_cast<size_t>(chip)].u32TakesJobs = 0;
    s->astChips[static_cast<size_t>(chip)].u32HasJob = 0;
    model_dram_update(s, chip);
    // Sequence numbers start at 1, and abort n lands in slot (n - 1) % MODEL_ABORT_LOG. The log
    // keeps the most recent aborts, overwriting the oldest.
    const uint32_t seq = ++d.u32Aborts;
    d.astAbortLog[(seq - 1) % MODEL_ABORT_LOG] = AbortRecord{seq, a.s32Qspi, a.s32Cs};
    return 0;
}

struct AxiRequest {
    unsigned long ulCode;
    const char* pcName;
    int (*pfnHandle)(ModelState*, void*);
};

// Lookup follows this table's order; each entry is compared first by its exact code, then with the
// size bits masked off.
constexpr AxiRequest AXI_REQUESTS[] = {
    {AXI_IOC_SET_INT, "SET_INT", set_int},
    {AXI_IOC_QSPI_XFER, "QSPI_XFER", qspi_xfer},
    {AXI_IOC_BOARD_INFO, "BOARD_INFO", board_info},
    {AXI_IOC_SEND_JOB, "SEND_JOB", send_job},
    {AXI_IOC_SEND_NONCE, "SEND_NONCE", send_nonce},
    {AXI_IOC_SET_PRINTK, "SET_PRINTK", set_printk},
    {AXI_IOC_ABORT_CHIP, "ABORT_CHIP", abort_chip},
};

// The request bits without the record size.
constexpr unsigned long without_size(unsigned long code) { return code & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT); }

}  // namespace

int model_axi_ioctl(ModelState* pstState, unsigned long request, void* arg) {
    DriverState& d = pstState->stDriver;
    for (const AxiRequest& r : AXI_REQUESTS) {
        if (request == r.ulCode) {
            // A matching request with no record fails with EFAULT before the handler runs.
            if (arg == nullptr) return fail(EFAULT);
            return r.pfnHandle(pstState, arg);
        }
        // The same command with another record size is refused with EFAULT and counted, and the
        // search stops there.
        if (without_size(request) == without_size(r.ulCode)) {
            std::fprintf(stderr, "hwmodel: %s with a record of %u bytes (driver takes %u)\n", r.pcName,
                         static_cast<unsigned>(_IOC_SIZE(request)), static_cast<unsigned>(_IOC_SIZE(r.ulCode)));
            ++d.u32UnknownRequests;
            return fail(EFAULT);
        }
    }
    // A code that matches no entry either way is EINVAL.
    ++d.u32UnknownRequests;
    std::fprintf(stderr, "hwmodel: unknown /dev/axi request 0x%lX\n", request);
    return fail(EINVAL);
}

void model_dagk_open(ModelState* pstState) { ++pstState->u32DagkOpens; }

int model_dagk_ioctl(ModelState* pstState, unsigned long request, void* /*arg*/) {
    // The argument is ignored. Only the flush request is accepted; it is counted and answered with
    // model_dag_flush's 0.
    if (request != DAGK_IOC_FLUSH_CACHE) {
        ++pstState->stDriver.u32UnknownRequests;
        std::fprintf(stderr, "hwmodel: unknown /dev/dagk request 0x%lX\n", request);
        return fail(EINVAL);
    }
    ++pstState->u32DagkFlushes;
    return model_dag_flush(pstState);
}

}  // namespace hwmodel
