// The board model's backend face, used by the boardsim command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hwmodel {

// Creates the hardware files of a new board in hwdir (state file, DAG memory image,
// board.json with defaults). Existing files are kept. 0 / -1.
int model_create(const std::string& hwdir);

// The whole hardware state as a JSON document. 0 / -1.
int model_status_json(const std::string& hwdir, std::string& out);

// Records a board event ("reboot", "flash_unlock") in the state. 0 / -1.
int model_record_event(const std::string& hwdir, std::string_view event);

// Sets the board temperature (0..150 degrees). 0 / -1.
int model_set_temperature(const std::string& hwdir, int temp);

// Sends a driver message on netlink protocol proto to port: the 16-byte header (length
// 16 + len, type 0, pid 0) and the payload (at most MODEL_NETLINK_PAYLOAD_MAX bytes).
// Fails when nobody is bound to the port or its queue is full (the message is dropped,
// as the driver's does). 0 / -1.
constexpr size_t MODEL_NETLINK_PAYLOAD_MAX = 8192;
int model_netlink_send(const std::string& hwdir, int proto, uint32_t port, const void* payload, size_t len);

// Replaces the faults of chip (qspi, cs) while the board runs. spec is a JSON object with
// the members of a board.json fault entry ("absent", "id_fail", "pll_nolock", "flood",
// "silent", "bad", "weak", "flagged", "stuck", "frame_hang", "irq_fail"); "{}" clears
// them. 0 / -1 (logged).
int model_set_chip_fault(const std::string& hwdir, int qspi, int cs, std::string_view spec);

// Sets the register set the chips answer with: 0 the older chip, 1 the s2/s3 set. 0 / -1.
int model_set_board_ver(const std::string& hwdir, int boardVer);

// The physical DRAM array behind logical array `logical` of chip (qspi, cs) by its
// chip-level remap table (table -1) or the table of unit pe * 4 + j (0..47). -1 when the
// logical array lies beyond the chip's good arrays or the arguments are out of range.
int model_chip_map_array(const std::string& hwdir, int qspi, int cs, int table, uint32_t logical);

// Clears the DAG load marks of every unit of chip (qspi, cs), as a chip that lost its DAG
// would read. 0 / -1.
int model_clear_dag_marks(const std::string& hwdir, int qspi, int cs);

}  // namespace hwmodel
