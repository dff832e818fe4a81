// The hardware state as a formatted JSON document. Member names are stable (tests and
// `boardsim ctl DIR status` rely on them):
//
// {
//   "power":       {"on": 0|1, "volt": V, "changes": N},
//   "temperature": T,
//   "fan":         {"enabled": 0|1, "duty": percent},
//   "gpio":        {"levels": {"13": 1, ...}            pins ever driven, by number,
//                   "change_count": N,                  changes over the board's life,
//                   "changes": [{"seq": n, "pin": p, "level": l, "ms": t}, ...]}  oldest first,
//                                                       the last 256, ms = CLOCK_MONOTONIC
//   "watchdog":    {"open": N, "enabled": 0|1, "timeout": s, "keepalives": N, "last_keepalive_ms": t},
//   "driver":      {"printk": {"set": 0|1, "job": j, "int": i},
//                   "board_info": {"count": N, "board_ver": .., "qspi_used": .., "cs_used": ..,
//                                  "cs_sel": .., "qspi_sel": .., "start_pe": .., "end_pe": ..,
//                                  "chip_ok": [[4 values] x 12]},
//                   "set_int": {"count": N, "enable": e, "qspi_used": .., "qspi_sel": ..},
//                   "jobs": N, "last_job": {"header": [8 words], "boundary": [8 words]},
//                   "nonce_sends": N, "xfers": N, "xfer_cs": [13 values, -1 = none],
//                   "abort_count": N, "abort_chips": [[4 counts] x 12],
//                   "aborts": [{"seq": n, "qspi": q, "cs": c}, ...]   oldest first, the last 16,
//                   "unknown_requests": N},
//   "dagk":        {"opens": N, "flushes": N},
//   "netlink":     {"to_driver": N, "last_proto": p, "last_len": n},
//   "events":      {"reboot": N, "flash_unlock": N},
//   "update":      {"count": N, "image": "path"},
//   "board":       {"populated": [48 x 0|1], "chip_hash_rate": r, "dag_rate": r, "faults": N},
//   "registers":   {"0xF00": value, ...}   nonzero registers by offset (upper-case hex),
//   "bad_register_accesses": N
// }
#pragma once

#include "model_state.h"

#include <string>

namespace hwmodel {

// The caller holds the state lock. 0 / -1.
int model_state_to_json(const ModelState& stState, std::string& out);

}  // namespace hwmodel
