// Share and hashrate statistics of the miner and the JSON file writer of the web bridge.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "relaxed_atomic.h"

constexpr int WEB_BOARD_NUM = 3;         // hashboards, four channels each
constexpr int WEB_INTR_SLOTS = 180;      // 10-second samples per board: 30 minutes
constexpr int WEB_LINECHART_LEN = 720;   // 2-minute points: 24 hours

// The statistics. The share counters and hashrates change under g_stDagSendMutex (pool
// answers, the sample, the transfer reset), as does the sample's history (f32BoardIntr,
// s32IntrIndex, af32LastIntr); the words that other threads write or read without that
// lock (status pages, job dispatch, result paths) are relaxed words.
struct BOARD_ACCOUNT_S {
    RelaxedAtomic<int32_t> s32Accept = 0;
    RelaxedAtomic<int32_t> s32Reject = 0;
    RelaxedAtomic<int32_t> s32Answered = 0;
    RelaxedAtomic<double> f64HashRate = 0;  // MH/s
};

struct SOLUTION_ACCOUNT_S {
    RelaxedAtomic<uint8_t> u8Temperature = 0;
    float f32BoardIntr[WEB_BOARD_NUM][WEB_INTR_SLOTS] = {};
    int32_t s32IntrIndex = 0;
    float af32LastIntr[WEB_BOARD_NUM] = {};
    RelaxedAtomic<uint64_t> difficultVal = 0;
    RelaxedAtomic<uint64_t> defaultdifficultVal = 0;
    BOARD_ACCOUNT_S astBoard[WEB_BOARD_NUM];
    RelaxedAtomic<double> AllBoardHashRate = 0;
    RelaxedAtomic<int32_t> s32TotalAccept = 0;
    RelaxedAtomic<int32_t> s32TotalReject = 0;
    RelaxedAtomic<uint64_t> u64GetWorks = 0;
};

extern SOLUTION_ACCOUNT_S g_solutionAccount;
extern double g_f32LineChart[WEB_LINECHART_LEN];  // total MH/s, oldest first
extern RelaxedAtomic<long> g_s32lFirstSendJobTime;  // time() of the first job sent, 0 before

// Prints the tree formatted and writes it to path. 0 / -1.
int veko_web_write_jsonfile(const char* path, const cJSON* json);
