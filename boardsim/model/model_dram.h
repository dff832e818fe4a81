// What a chip needs before it works, and what its DRAM keeps.
//
// A chip takes DAG data only when its PLL is locked with the output enabled, its DRAM
// controller is started and every array's refresh runs; it hashes when clocked with its
// controller started (refresh may be off then: the daemon switches it off while the chips
// hash, and the units' reads keep the rows alive).
//
// An array is kept while its chip is clocked, its controller started, and either the
// array's refresh controller runs (interval 1..256) or the chip hashes (its units hold a
// job and the chip a dataset, whether or not the driver still hands it jobs). Data written
// into an array that then stays unkept for the retention time (board.json "retention_ms")
// has decayed and reads corrupted. Array a of an s2/s3 chip is refreshed by controller
// a mod 32 of engine a / 32; array k of the older chip by its refresh register k.
//
// The bookkeeping is per array (since when unkept, before which moment data is lost);
// model_dram_update must follow every change that can start or end keeping: chip register
// writes, jobs, aborts, resets, DAG deliveries. The callers hold the state lock.
#pragma once

#include "model_state.h"

#include <cstdint>

namespace hwmodel {

constexpr uint32_t DRAM_DEFAULT_RETENTION_MS = 2000;
constexpr uint32_t DRAM_RETENTION_MAX_MS = 3600000;

// Why a chip cannot work, first reason first.
enum : uint32_t {
    CHIP_READY = 0,
    CHIP_NO_PLL_LOCK = 1,
    CHIP_NO_OUTPUT = 2,
    CHIP_NO_MC_START = 3,
    CHIP_NO_REFRESH = 4,
};

// "ready", "pll unlocked", "output disabled", "controller stopped", "refresh off".
const char* model_readiness_text(uint32_t readiness);

// CHIP_READY when the chip is clocked and its DRAM controller started and, with
// withRefresh, the refresh of every array runs; else the first thing missing.
uint32_t model_chip_readiness(const ModelState* pstState, int chip, bool withRefresh);

// The chip searches nonces: present, handed jobs by the driver, its units hold a job, it
// holds a dataset, clocked with its controller started.
bool model_chip_hashes(const ModelState* pstState, int chip);

// Brings the chip's keeping bookkeeping up to the present after a change.
void model_dram_update(ModelState* pstState, int chip);

// True when data written into physical array `physical` of the chip at writtenMs has
// decayed by nowMs.
bool model_dram_decayed(const ModelState* pstState, int chip, int physical, uint64_t writtenMs, uint64_t nowMs);

// Arrays holding items of the chip's dataset that have decayed by nowMs (0 without one).
int model_dram_decayed_dataset_arrays(const ModelState* pstState, int chip, uint64_t nowMs);

}  // namespace hwmodel
