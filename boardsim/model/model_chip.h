// The hashing chips behind the QSPI masters: chip-register decode for both register sets
// (board version 0: the older chip; otherwise the s2/s3 set), PLL, DRAM set-up registers,
// write-FIFO status and read FIFO, array flag words, remap tables and the chip's mapping
// of logical to physical arrays, reset, and faults. The callers hold the state lock.
#pragma once

#include "model_state.h"

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>

namespace hwmodel {

constexpr uint32_t CHIP_ETHASH_ID = 0x65746830;
constexpr uint32_t CHIP_GLOBAL_ID = 0x65746867;
constexpr uint32_t CHIP_REFRESH_ON = 256;
constexpr uint32_t CHIP_REFRESH_OFF = 0x3FFFFFF;

constexpr int chip_index(int qspi, int cs) { return qspi * AXI_CS_NUM + cs; }

// True when a chip answers at this position (populated and not faulted absent).
bool model_chip_present(const ModelState* pstState, int chip);

// One chip register by its 32-bit chip address. An absent chip reads 0 and ignores writes.
uint32_t model_chip_read(ModelState* pstState, int chip, uint32_t addr);
void model_chip_write(ModelState* pstState, int chip, uint32_t addr, uint32_t value);

// Power-on state of a chip: registers, FIFOs, remap tables, DRAM, its job; the PLL
// unlocks. Whether the driver hands it jobs is the driver's and stays.
void model_chip_reset(ModelState* pstState, int chip);

// The physical array behind a logical one: table -1 is the chip-level table (frame
// transfers), 0..47 the table of unit pe * 4 + j (hashing). -1 when the logical array
// lies beyond the chip's good arrays.
int model_chip_map_array(const ModelState* pstState, int chip, int table, uint32_t logical);

// True when the chip's write FIFO takes a frame.
bool model_chip_fifo_ready(const ModelState* pstState, int chip);

// Frames through the chip's master: count words at word address addr. A write stores
// the words in the chip's DRAM; a read pushes them into the chip's read FIFO.
void model_chip_frame_write(ModelState* pstState, int chip, uint32_t addr, const uint32_t* words, uint32_t count);
void model_chip_frame_read(ModelState* pstState, int chip, uint32_t addr, uint32_t count);

// A fault entry (the members of a board.json "faults" element other than "qspi" and
// "cs") into stFault. -1 with a message in err on a bad entry.
int model_chip_fault_parse(const cJSON* entry, ChipFault& stFault, std::string& err);

// The per-chip part of the status document: an array of 48 chip objects.
cJSON* model_chips_to_json(const ModelState& stState);

}  // namespace hwmodel
