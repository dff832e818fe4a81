// The pool client: one TCP connection to the pool, login, work packages, solution
// submission and the pool's accept/reject accounting.
#pragma once

#include <pthread.h>
#include <semaphore.h>

#include <cstddef>
#include <cstdint>

#include "axi_driver.h"
#include "relaxed_atomic.h"
#include "veko_timer.h"

constexpr size_t VEKO_HASH_LEN = 32;
constexpr int32_t VEKO_BLOCK_NUM_MAX = 157680000;    // larger block numbers are implausible
constexpr int32_t VEKO_SERVER_ID_FIRST = 40;         // first id of a solution
constexpr int32_t VEKO_SERVER_ID_LAST = 2147483632;  // beyond it the solution id restarts at 40
constexpr int VEKO_SERVER_ANSWER_SECONDS = 30;       // a submission's answer must come within
constexpr int VEKO_SERVER_SILENCE_SECONDS = 30;      // silence that forces a reconnect
constexpr int VEKO_SERVER_KEEPALIVE_SECONDS = 10;    // silence after which work is asked for
constexpr int VEKO_SERVER_RETRY_SECONDS = 5;         // between connection attempts
constexpr size_t VEKO_SERVER_RECV_LEN = 2000;        // one receive: at most 1999 bytes
constexpr size_t VEKO_SERVER_LINE_MAX = 4096;        // longest pool line kept
constexpr size_t VEKO_SHARE_TARGET_LEN = 70;
constexpr size_t VEKO_SERVER_IN_FLIGHT = 256;        // submitted shares remembered until answered

// A work package: hashes as big-endian bytes, first digit pair of the pool's text in byte 0.
struct WORK_PACK_S {
    uint8_t au8Target[VEKO_HASH_LEN] = {};  // share boundary
    uint8_t au8Header[VEKO_HASH_LEN] = {};  // header hash
    uint8_t au8Seed[VEKO_HASH_LEN] = {};    // seed hash
    int32_t s32BlockNum = -1;               // -1: absent or implausible
};

// A solution found by a chip for the job with header au8Header; the pool's answer to it is
// credited to that chip.
struct SERVER_SOLUTION_S {
    uint64_t u64Nonce = 0;
    uint8_t au8MixDigest[VEKO_HASH_LEN] = {};
    uint8_t au8Header[VEKO_HASH_LEN] = {};
    int32_t s32Qspi = -1;  // the chip and engine that found it; -1: none known
    int32_t s32Cs = -1;
    int32_t s32Pe = -1;
};

// The pool client's share bookkeeping beside the statistics record: the run of rejects from
// one chip, and the share boundary as text ("0x" and 64 digits) for the difficulty.
struct SERVER_SHARE_S {
    int32_t s32LastRejectQspi = -1;  // chip of the previous rejected share, -1: none yet
    int32_t s32LastRejectCs = -1;
    int32_t s32RejectRepeat = 0;     // rejects in a row from that chip after the first
    int32_t s32Unmatched = 0;        // answers whose id names no share in flight
    char as8ShareTarget[VEKO_SHARE_TARGET_LEN] = {};
};

extern WORK_PACK_S g_stWorkPack;     // written in place by the receive thread
extern WORK_PACK_S g_stOldWorkPack;  // the previous package, kept by the job dispatcher
extern SERVER_SHARE_S g_stServerShare;
// The latest message of the driver's result channel.
extern AXI_ANSWER_MSG_S g_stAnswerMsg;
extern char g_as8PoolIP[16];
extern RelaxedAtomic<int32_t> g_s32ReconnectFlag;  // 1 while a reconnect runs
extern int32_t g_s32Id;             // id of the next solution
extern VEKO_TIMER_S g_stServerConnectTimer;
extern pthread_t g_stThreadServer;
// Gate of the receive thread while the DAG comes from the management host: closed at start,
// opened by the management channel once the DAG has arrived (a binary semaphore).
extern sem_t g_stDagServerMutex;

// Starts the receive thread (gated when the DAG comes from the management host) and creates
// the answer timer. 0 / -1.
int veko_server_init();
// Sends one solution; the second argument is always 0. Its id is remembered with the chip
// that found it until the pool answers (at most VEKO_SERVER_IN_FLIGHT shares; an older one
// still unanswered is forgotten), so that the answer is credited to that chip; an answer to
// an id not remembered credits nobody and is counted in s32Unmatched. 0 / -1 (not
// connected, write failed).
int veko_server_submit_solution(const SERVER_SOLUTION_S* solution, int flag);
// Closes the connection and connects and logs in again, retrying every 5 s. With start 1 the
// receive thread is started when it does not run. Only one reconnect runs at a time; a caller
// that waited for another finds the connection restored and returns at once. 0.
int veko_server_reconnect(int start);
// Closes the pool connection for the orderly exit (no reconnect follows).
void veko_server_close();
// The answer timer: created disarmed; modify arms it one-shot.
int veko_server_create_reconnect_timer();
int veko_server_stop_reconnect_timer();
int veko_server_modify_reconnect_timer(int seconds);
// Opens the gate of the receive thread (management channel, after the DAG has arrived).
void veko_server_gate_open();

// Receive path of the receive thread: a chunk read from the pool goes into the line buffer,
// which keeps a partial line until its end arrives, and every complete line is processed in
// order (CR and blank lines ignored, a line longer than VEKO_SERVER_LINE_MAX dropped).
void veko_server_recv_chunk(const char* data, size_t len);
// Forgets a partial line (a new connection starts afresh).
void veko_server_recv_discard();
// Message processing of one pool line (without its line end).
void veko_server_process_line(const char* line, size_t len);
// The receive thread's body.
void* veko_server_recv_thread_handler(void* arg);
