/*
 * Sends jobs to the board driver and collects the chips' results either through the netlink
 * channel or through a detached poll thread that reads result registers. axi_compute_send_job
 * copies the package's header and boundary into the driver's job record under g_stComputeJobMutex,
 * then saves the package in g_stOldWorkPack. The poll thread takes the same mutex for a whole pass
 * and polls only once that saved header is non-zero, so results are always paired with the last
 * job that was sent. Each result is submitted to the server, and veko_compute_chip_answered then
 * updates the per-chip answer state. veko_compute_init picks its paths from enablePoll and
 * enableQuickJob, so it must run after the configuration is loaded.
 */
#include "veko_compute.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "devseam.h"
#include "hwkit.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_misc.h"
#include "veko_netlink.h"
#include "veko_qspi.h"
#include "veko_web.h"
#include "veko_webcfg.h"

uint32_t g_u32failchip[AXI_QSPI_NUM][AXI_CS_NUM] = {};
pthread_mutex_t g_stComputeJobMutex = PTHREAD_MUTEX_INITIALIZER;
VEKO_TIMER_S g_stTimerSendJob;
pthread_t g_stThreadCompute;
uint8_t g_au8LastBoundary[VEKO_HASH_LEN] = {};
std::atomic<long> g_aalAnswerTime[AXI_QSPI_NUM][AXI_CS_NUM] = {};
std::atomic<int32_t> g_aas32ChipAnswered[AXI_QSPI_NUM][AXI_CS_NUM] = {};

namespace {

// Sleep between poll passes, 5 ms, taken outside the mutex so a job send can get in.
constexpr useconds_t kPollPauseUs = 5000;

// An all-zero header means no job yet; with len 0 it returns true.
bool all_zero(const uint8_t* bytes, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Words of a big-endian 32-byte hash as the driver's record carries them: byte for byte.
void copy_words(uint32_t (&words)[8], const uint8_t* bytes) { std::memcpy(words, bytes, sizeof(words)); }

void log_words(const char* title, const uint32_t (&words)[8]) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "%s", title);
    for (uint32_t w : words) hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "0x%x ", w);
    hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "\n");
}

void log_bytes(const uint8_t* bytes, size_t len) {
    for (size_t i = 0; i < len; ++i) hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "0x%x ", bytes[i]);
    hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, "\n");
}

// Counts passes in a row in which this chip is the latest one to report. For example, if chip
// (1,2) reports in five successive passes with no other chip reporting in between, the count
// reaches 5. The chip's refresh is then re-enabled, the chip is aborted and the run restarts from
// 0.
void poll_abort_check(VEKO_POLL_STATE_S& st, int qspi, int cs) {
    const int idx = qspi * AXI_CS_NUM + cs;
    // A chip is counted once per pass, however many of its units report in it.
    if (st.au8Seen[idx] != 0) return;
    st.au8Seen[idx] = 1;
    if (qspi == st.s32LastQspi && cs == st.s32LastCs) {
        ++st.s32Count;
    } else {
        st.s32LastQspi = qspi;
        st.s32LastCs = cs;
        st.s32Count = 1;
    }
    if (st.s32Count < VEKO_COMPUTE_ABORT_PASSES) return;
    axi_qspi_enable_refresh_one(g_stCfgParam.s32Hiccupless, qspi, cs);
    axi_qspi_abort_chip(qspi, cs);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "poll abort qspi=%d, cs=%d\n", qspi, cs);
    st.s32Count = 0;
    const long t = veko_timer_uptime_seconds();  // an interval: never on the wall clock
    // A value of 0 means the chip was never stopped. Two stops 179 s or less apart put the chip on
    // the fail list, and poll passes then skip it.
    if (st.alLastAbort[idx] != 0 && t - st.alLastAbort[idx] <= VEKO_COMPUTE_FAIL_SECONDS) {
        g_u32failchip[qspi][cs] = 1;
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "poll fail chip qspi=%d, cs=%d\n", qspi, cs);
    }
    st.alLastAbort[idx] = t;
}

// Slot is 0 or 1. The nonce is two words, low word first, and the mix is eight words at 32-byte
// steps. The PE number interleaves slots, so g=0, e=1, slot=1 gives 3.
void poll_read_result(int qspi, int cs, int g, int e, int slot) {
    uint32_t nonce[2] = {};
    uint32_t mix[8] = {};
    veko_qspi_sequence_rd(qspi, cs, qspi_unit_reg(VEKO_COMPUTE_NONCE, g, e) + static_cast<uint32_t>(slot) * 8,
                          nonce, 2, 0);
    veko_qspi_sequence_rd(qspi, cs, qspi_unit_reg(VEKO_COMPUTE_MIX, g, e) + static_cast<uint32_t>(slot) * 32, mix,
                          8, 0);
    SERVER_SOLUTION_S sol;
    sol.u64Nonce = static_cast<uint64_t>(nonce[0]) | (static_cast<uint64_t>(nonce[1]) << 32);
    std::memcpy(sol.au8MixDigest, mix, sizeof(sol.au8MixDigest));
    // The header comes from g_stOldWorkPack, which stays fixed because the caller holds the job
    // mutex.
    std::memcpy(sol.au8Header, g_stOldWorkPack.au8Header, sizeof(sol.au8Header));
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "nonce=0x%llx\n", static_cast<unsigned long long>(sol.u64Nonce));
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "hash:qspi=%d, cs=%d\n", qspi, cs);
    log_bytes(sol.au8MixDigest, sizeof(sol.au8MixDigest));
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "header:");
    log_bytes(sol.au8Header, sizeof(sol.au8Header));
    sol.s32Qspi = qspi;
    sol.s32Cs = cs;
    sol.s32Pe = (g * QSPI_UNIT_NUM + e) * 2 + slot;
    veko_server_submit_solution(&sol, 0);
    veko_compute_chip_answered(qspi, cs, std::time(nullptr));
}

// Walks every engine and unit of one chip. Each set event bit is cleared before anything else.
// Bits 2 and 3 carry results in slots 0 and 1, and the abort check runs before each result is
// read.
void poll_chip(VEKO_POLL_STATE_S& st, int qspi, int cs) {
    for (int g = 0; g < QSPI_PE_NUM; ++g) {
        for (int e = 0; e < QSPI_UNIT_NUM; ++e) {
            const uint32_t addr = qspi_unit_reg(VEKO_COMPUTE_EVENT, g, e);
            uint32_t event = 0;
            veko_qspi_single_rd(qspi, cs, addr, &event);
            for (int m = 0; m < 4; ++m) {
                const uint32_t bit = 1u << m;
                if ((event & bit) == 0) continue;
                veko_qspi_single_wr(qspi, cs, addr, ~bit);
                if (m < 2) continue;
                poll_abort_check(st, qspi, cs);
                poll_read_result(qspi, cs, g, e, m - 2);
            }
        }
    }
}

}  // namespace

void veko_compute_poll_pass(VEKO_POLL_STATE_S* pst) {
    if (pst == nullptr) return;
    VEKO_POLL_STATE_S& st = *pst;
    const AXI_PRIV_S& priv = g_stAxiPriv;
    // The seen flags are per pass, while the abort run and stop times carry over between passes.
    std::memset(st.au8Seen, 0, sizeof(st.au8Seen));
    // The chip of a single-chip run is polled whatever its fail list says.
    const bool wholeBoard = !veko_single_chip_run();
    for_each_chip_in_use([&](int qspi, int cs) {
        if (g_u32failchip[qspi][cs] == 1) return;
        // On a whole-board run, a chip whose first fail-array word is 0 is skipped.
        if (wholeBoard && priv.aaau32FailArray[qspi][cs][0] == 0) return;
        poll_chip(st, qspi, cs);
    });
}

namespace {

// pthread_create returns its error instead of setting errno, so the error is copied into errno for
// the caller's strerror. The attribute is destroyed on both outcomes.
int start_detached(pthread_t* thread, void* (*fn)(void*)) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int err = pthread_create(thread, &attr, fn, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

void veko_compute_clear_answered() {
    for (auto& row : g_aas32ChipAnswered)
        for (auto& answered : row) answered = 0;
}

// Chips outside the board are ignored. The board index assumes four channels per board, so qspi 6
// gives board 1. A chip whose clock was lowered gets its dynamic clock file restored on its first
// result.
void veko_compute_chip_answered(int qspi, int cs, long now) {
    if (!axi_chip_in_board(qspi, cs)) return;
    const int board = qspi / 4;
    if (board < WEB_BOARD_NUM) g_solutionAccount.astBoard[board].s32Answered = 1;
    g_aalAnswerTime[qspi][cs] = now;
    g_aas32ChipAnswered[qspi][cs] = 1;
    if (g_stAxiPriv.aas32FreqDown[qspi][cs] == 1) axi_cfg_restore_dynamic_file(qspi, cs);
}

void axi_compute_send_job(const WORK_PACK_S* pack) {
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "Enter send Job to chip\n");
    if (pack == nullptr) return;
    // The pool thread replaces g_stWorkPack under the job mutex: the package is read under it.
    pthread_mutex_lock(&g_stComputeJobMutex);
    // Without a header nothing is sent, and the counters and g_stOldWorkPack stay unchanged.
    if (all_zero(pack->au8Header, VEKO_HASH_LEN)) {
        pthread_mutex_unlock(&g_stComputeJobMutex);
        return;
    }
    AXI_JOB_S job;
    copy_words(job.au32Header, pack->au8Header);
    copy_words(job.au32Boundary, pack->au8Target);
    SOLUTION_ACCOUNT_S& acc = g_solutionAccount;
    // Difficulty is recomputed only when the target differs from the last boundary, so repeated
    // jobs with the same target keep the stored value.
    if (std::memcmp(g_au8LastBoundary, pack->au8Target, VEKO_HASH_LEN) != 0) {
        uint64_t difficulty = acc.difficultVal;
        veko_misc_difficulty(pack->au8Target, g_stServerShare.as8ShareTarget, g_au8LastBoundary, &difficulty);
        acc.difficultVal = difficulty;
    }
    // On a failed send the old package stays in place, so results keep being matched to the
    // previous job.
    if (seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_SEND_JOB, &job) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "send job failed\n");
        pthread_mutex_unlock(&g_stComputeJobMutex);
        return;
    }
    ++acc.u64GetWorks;
    // Refresh is turned off on the first successful send; poll_abort_check turns it back on for
    // each chip it aborts.
    if (g_stAxiPriv.s32RefreshDisabled == 0) axi_qspi_disable_refresh(g_stCfgParam.s32Hiccupless);
    if (g_s32lFirstSendJobTime == 0) {
        g_s32lFirstSendJobTime = std::time(nullptr);
        hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "###firsttime = %ld", g_s32lFirstSendJobTime.load());
    }
    log_words("header:", job.au32Header);
    log_words("boundry:", job.au32Boundary);
    // The package is saved only after a successful send and before the mutex is released, so a
    // poll pass never sees a job the driver did not get.
    std::memcpy(&g_stOldWorkPack, pack, sizeof(g_stOldWorkPack));
    pthread_mutex_unlock(&g_stComputeJobMutex);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "Leave send Job to chip\n");
}

int veko_compute_create_submit_job_timer() {
    g_stTimerSendJob.pfnHandler = veko_compute_submit_job_timer_handler;
    return veko_timer_create(&g_stTimerSendJob);
}

// Negative periods become 0. Clearing the one-shot flag makes the timer repeat.
int veko_compute_modify_submit_job_timer(int seconds) {
    g_stTimerSendJob.u32Seconds = seconds > 0 ? static_cast<uint32_t>(seconds) : 0;
    g_stTimerSendJob.u32Flags &= ~VEKO_TIMER_ONE_SHOT;
    return veko_timer_modify(&g_stTimerSendJob);
}

int veko_compute_stop_submit_job_timer() { return veko_timer_stop(&g_stTimerSendJob); }

// Each tick resends the current g_stWorkPack, whatever the pool thread has put there.
void veko_compute_submit_job_timer_handler(VEKO_TIMER_S* /*timer*/) { axi_compute_send_job(&g_stWorkPack); }

int veko_compute_jobs_ready() {
    // With quick jobs on, init created no timer, so there is nothing to arm.
    if (g_stCfgParam.enableQuickJob == 1) return 0;
    return veko_compute_modify_submit_job_timer(static_cast<int>(VEKO_COMPUTE_JOB_PERIOD));
}

// Never returns. enablePoll is re-read on every loop, and st lives across passes so abort runs can
// span them.
void* veko_compute_poll_thread_handler(void* /*arg*/) {
    VEKO_POLL_STATE_S st;
    for (;;) {
        if (g_stCfgParam.enablePoll == 1) {
            pthread_mutex_lock(&g_stComputeJobMutex);
            if (!all_zero(g_stOldWorkPack.au8Header, VEKO_HASH_LEN)) veko_compute_poll_pass(&st);  // a job was sent
            pthread_mutex_unlock(&g_stComputeJobMutex);
        }
        usleep(kPollPauseUs);
    }
    return nullptr;
}

// Exactly one result path is set up: netlink when polling is off, the poll thread when it is on.
// The timer is created only without quick jobs.
int veko_compute_init() {
    if (g_stCfgParam.enablePoll != 1 && axi_netlink_init() != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "axi_netlink_init Failed:%s\n", std::strerror(errno));
        return -1;
    }
    if (g_stCfgParam.enablePoll == 1 && start_detached(&g_stThreadCompute, veko_compute_poll_thread_handler) != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "compute thread_create Failed:%s\n", std::strerror(errno));
        return -1;
    }
    if (g_stCfgParam.enableQuickJob != 1 && veko_compute_create_submit_job_timer() != 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "create compute submit job timer Failed:%s\n", std::strerror(errno));
        return -1;
    }
    return 0;
}
