// Job dispatch to the board driver, the job timer and the poll thread that reads the chips'
// result registers when the driver's interrupts stay off.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "axi_driver.h"
#include "veko_qspi.h"
#include "veko_server.h"
#include "veko_timer.h"

// Result registers of a unit (engine 0, unit 0; qspi_unit_reg gives the others).
constexpr uint32_t VEKO_COMPUTE_EVENT = QSPI_UNIT_BASE + 0x0C;
constexpr uint32_t VEKO_COMPUTE_MIX = QSPI_UNIT_BASE + 0x80;    // + slot * 32
constexpr uint32_t VEKO_COMPUTE_NONCE = QSPI_UNIT_BASE + 0xC0;  // + slot * 8
constexpr int VEKO_COMPUTE_ABORT_PASSES = 5;   // passes in a row from one chip that stop it
constexpr long VEKO_COMPUTE_FAIL_SECONDS = 179;  // a second stop within this marks the chip failed
constexpr uint32_t VEKO_COMPUTE_JOB_PERIOD = 12;

// 1 = chip given up by the poll thread until the next seed.
extern uint32_t g_u32failchip[AXI_QSPI_NUM][AXI_CS_NUM];
// Serialises a job send against a whole poll pass.
extern pthread_mutex_t g_stComputeJobMutex;
extern VEKO_TIMER_S g_stTimerSendJob;
extern pthread_t g_stThreadCompute;
// Boundary of the last job sent; its difficulty is in g_solutionAccount.difficultVal.
extern uint8_t g_au8LastBoundary[VEKO_HASH_LEN];
// Per chip: time() of the latest result, and 1 once it delivered one since the last DAG
// start. Written by the result paths, read by the status pages.
extern std::atomic<long> g_aalAnswerTime[AXI_QSPI_NUM][AXI_CS_NUM];
extern std::atomic<int32_t> g_aas32ChipAnswered[AXI_QSPI_NUM][AXI_CS_NUM];

// Abort bookkeeping of the poll thread: chips seen in the current pass, the time of each
// chip's last stop, and the chip that reported in the latest passes with its run of passes.
struct VEKO_POLL_STATE_S {
    uint8_t au8Seen[AXI_QSPI_NUM * AXI_CS_NUM] = {};
    long alLastAbort[AXI_QSPI_NUM * AXI_CS_NUM] = {};  // monotonic seconds of the last stop; 0 none
    int32_t s32LastQspi = -1;
    int32_t s32LastCs = -1;
    int32_t s32Count = 0;
};

// One pass over the working chips' result registers (the caller holds g_stComputeJobMutex):
// every result is submitted; event bits 0 and 1 are only cleared.
void veko_compute_poll_pass(VEKO_POLL_STATE_S* st);
// Hands the package's job to the driver; a package without a header sends nothing.
void axi_compute_send_job(const WORK_PACK_S* pack);
// Result channel or poll thread, and the job timer when quick jobs are off. 0 / -1.
int veko_compute_init();
int veko_compute_create_submit_job_timer();
int veko_compute_modify_submit_job_timer(int seconds);
int veko_compute_stop_submit_job_timer();
void veko_compute_submit_job_timer_handler(VEKO_TIMER_S* timer);
// The chips hold the DAG and may take jobs: without quick jobs, the job timer now sends the
// current package every VEKO_COMPUTE_JOB_PERIOD seconds (with quick jobs the packages go
// out as they arrive). 0 / -1.
int veko_compute_jobs_ready();
void* veko_compute_poll_thread_handler(void* arg);
// Forgets which chips answered (a new DAG starts).
void veko_compute_clear_answered();
// Solution bookkeeping shared by both result paths: the board's answered flag and the chip's
// answer time, answered flag and lowered clock.
void veko_compute_chip_answered(int qspi, int cs, long now);
