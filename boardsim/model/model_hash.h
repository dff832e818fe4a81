// The chips' hashing. A chip hashes while the driver hands it jobs, its units hold a job,
// it holds a dataset and it is clocked with its DRAM controller started (model_dram.h);
// it searches its units' parts of the nonce space with real Ethash over a dataset of its
// unit's index limit items: each item a hash touches is computed from the light cache the
// chip was loaded from, unless the unit's memory limit and remap table put it elsewhere
// than the load did, in a bad (or weak) array, in an array asked to hold more than it
// can, in DRAM that decayed, or beyond what was loaded, where it reads as garbage. A hash
// at or below the job's boundary fills a free result slot of the unit and its event bit;
// with interrupts on, the driver takes it out at once and sends the 88-byte result message
// to netlink port 100. A flooding chip reports a result every 50 ms per unit without
// hashing; a silent chip never reports; for a chip whose interrupt line fails the driver
// sends an interrupt-failure message (type 2) naming the chip in place of each result.
//
// The engine is a thread of the process that gives the driver its jobs, within the board's
// budget (board.json "hash_cpu": percent of one core, "hash_rate_max": hashes per second).
#pragma once

#include "model_state.h"

#include <string>

namespace hwmodel {

constexpr uint32_t HASH_DEFAULT_CPU = 100;
constexpr uint32_t HASH_DEFAULT_RATE_MAX = 2000;
constexpr uint64_t HASH_FLOOD_MS = 50;

// Starts this process's engine for the board in hwdir unless it runs already. 0 / -1.
int model_hash_start(const std::string& hwdir);

// One search step over the state of the board in hwdir: up to count nonces, one unit after
// the other. The caller must not hold the state lock. Returns the nonces tried (0: no unit
// has work).
int model_hash_step(const std::string& hwdir, ModelState* pstState, int count);

}  // namespace hwmodel
