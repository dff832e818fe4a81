// The programmable logic's DAG generator and the DAG memory it reads.
//
// The cache-flush request makes the CPU's writes to the DAG memory visible to the logic:
// the model takes a snapshot of the epoch context header and a digest of the light cache
// then, and checks that light cache against the one the header's epoch gives (built once
// per epoch and kept in the hardware folder). A pulse of GLOBAL_CTRL bit 1 starts a run:
// DAG_ITEM_NUM items from DAG_CACHE_NUM light-cache items into every chip handed to the
// logic (CH_EN, CS_EN) over a running master, at the board's DAG rate; a master reset or
// a chip reset during the run keeps the data from those chips, and so does a chip that is
// not ready to store it (PLL, output, DRAM controller or refresh: model_dram.h) at the start
// or at any moment of the run. DAG_PROGRESS reads the items done times two; at the end
// DAG_GPIO_IN bit 0 is set, each channel's CHIP_STATUS30 holds the chip selects that
// received the data, and those chips hold the dataset logically (ChipDag), laid over the
// physical arrays by their chip-level remap table. Nothing of the dataset itself is
// computed. The callers hold the state lock.
#pragma once

#include "model_state.h"

#include <cjson/cJSON.h>

#include <cstdint>

namespace hwmodel {

constexpr uint32_t DAG_GPIO_FINISHED = 1U << 0;

// Per-unit registers of the s2/s3 chip that a DAG load leaves (word index in the unit page).
constexpr uint32_t UNIT_INDEX_LIMIT_WORD = 0x50 / 4;
constexpr uint32_t UNIT_MEM_LIMIT_WORD = 0x54 / 4;
constexpr uint32_t UNIT_MARK1_WORD = 0x70 / 4;
constexpr uint32_t UNIT_MARK2_WORD = 0x78 / 4;
constexpr uint32_t UNIT_MARK_VALUE = 0xFFFFFFFF;
// Job inputs and results of a unit (word index in the unit page).
constexpr uint32_t UNIT_EVENT_WORD = 0x0C / 4;     // bit 2 + s: result slot s full
constexpr uint32_t UNIT_HEADER_WORD = 0x10 / 4;    // 8 words
constexpr uint32_t UNIT_BOUNDARY_WORD = 0x30 / 4;  // 8 words
constexpr uint32_t UNIT_START_WORD = 0x60 / 4;     // 2 words, low first
constexpr uint32_t UNIT_START2_WORD = 0x68 / 4;
constexpr uint32_t UNIT_MIX_WORD = 0x80 / 4;       // 8 words per slot
constexpr uint32_t UNIT_NONCE_WORD = 0xC0 / 4;     // 2 words per slot, low first
constexpr int UNIT_RESULT_SLOTS = 2;

// The /dev/dagk cache flush: the logic's view of the light cache becomes what the DAG
// memory holds now. 0 (a memory without a usable header is taken as no light cache).
int model_dag_flush(ModelState* pstState);

// GLOBAL_CTRL bit 1 went from 0 to 1: a new run starts (a running one is abandoned).
void model_dag_start(ModelState* pstState);

// Brings the running generation up to the present time; finishes it when it is done.
void model_dag_advance(ModelState* pstState);

// The master of channel block (0..11) went into reset: its chips drop out of the run.
void model_dag_master_reset(ModelState* pstState, uint32_t block);

// A register of the chip changed: a chip in the running generation that is no longer
// ready to store drops out of it.
void model_dag_chip_changed(ModelState* pstState, int chip);

// The chip holds stDag as a finished run leaves it: written now, each logical array in
// the physical array the chip-level remap table gives now.
void model_dag_deliver(ModelState* pstState, int chip, const ChipDag& stDag);

// Units (0..48) of the chip whose two load marks both read 0xFFFFFFFF.
int model_dag_marks(const ChipState& stChip);

// Clears the load marks of every unit of the chip (as if the chip lost its DAG).
void model_dag_clear_marks(ModelState* pstState, int chip);

// Status parts: the chip's "dag" object and marks/limits into o; the board's "dag" object.
void model_dag_chip_json(const ModelState& stState, int chip, cJSON* o);
cJSON* model_dag_to_json(const ModelState& stState);

}  // namespace hwmodel
