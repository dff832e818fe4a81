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
//                   "jobs": N, "jobs_without_dag": N, "jobs_other_epoch": N   job deliveries to
//                                                       chips holding no dataset / another epoch's
//                                                       than the last flushed light cache,
//                   "last_job": {"header": [8 words], "boundary": [8 words]},
//                   "nonce_sends": N, "xfers": N, "xfer_cs": [13 values, -1 = none],
//                   "abort_count": N, "abort_chips": [[4 counts] x 12],
//                   "aborts": [{"seq": n, "qspi": q, "cs": c}, ...]   oldest first, the last 16,
//                   "unknown_requests": N},
//   "dagk":        {"opens": N, "flushes": N},
//   "dag":         {"flushed": {"valid": 0|1, "epoch": e, "cache_items": n, "matches": bool,
//                                "seed_epoch": epoch whose seed built the cache, -1 none}
//                                                       the light cache the logic saw at the last flush,
//                   "generator": {"running": 0|1, "starts": N, "finished": N, "items": n, "done": n,
//                                 "cache_items": n, "rate": items per second}},
//   "netlink":     {"to_driver": N, "last_proto": p, "last_len": n},
//   "events":      {"reboot": N, "flash_unlock": N},
//   "update":      {"count": N, "image": "path"},
//   "board":       {"populated": [48 x 0|1], "chip_hash_rate": r, "dag_rate": r, "hash_cpu": p,
//                   "hash_rate_max": r, "retention_ms": ms, "faults": N, "board_ver": v},
//   "qspi":        {"frames": N, "frames_in_reset": N, "frames_no_chip": N, "push_overflows": N,
//                   "unclocked_xfers": N, "clock_div": [13 applied dividers, 0 = never set]},
//   "chips":       [48 x {"qspi", "cs", "populated": 0|1, "pll_locked": 0|1,
//                   s2/s3: "clock_mhz" (0 unless locked and enabled), "pll_div", "pll_changes",
//                          "dram_timing": [T1..T4 of engine 0], "refresh_period", "mc_start",
//                   older chip: "pll_word",
//                   "refresh": "on" | "off" | "unset" | "mixed",
//                   "remap": s2/s3 {"enabled", "values": [chip-level table], "units_enabled": N,
//                                   "units_match": true when every enabled unit table equals it}
//                            older {"enabled", "good_count", "blocks_enabled", "good": [...]},
//                   "read_fifo": N, "jammed": 0|1, "resets": N, "xfers": N,
//                   "readiness": "ready" | "pll unlocked" | "output disabled" | "controller stopped"
//                                | "refresh off"   what keeps the chip from taking DAG data,
//                   "takes_jobs": 0|1 (the driver hands it jobs), "has_job": 0|1 (its units hold one),
//                   "hashing": 0|1, "jobs_without_dag": N, "jobs_other_epoch": N,
//                   "hashes": N, "results": N,
//                   "dag": {"held": 0|1, "epoch": e (-1: no usable light cache), "items": n,
//                           "per_array_items": n, "cache_items": n,
//                           "matches": true when the light cache was the right one for its epoch,
//                           "seed_epoch": epoch whose seed built that cache, -1 when it matches none,
//                           "decayed_arrays": arrays of the dataset whose data decayed,
//                           "refused": DAG runs it was handed to but could not take,
//                           "refusal": readiness text of the last refusal ("" none)},
//                   "marks": units (0..48) with both load marks 0xFFFFFFFF,
//                   "index_limit", "mem_limit": limits of unit (0, 0),
//                   "faults": {"absent", "id_fail", "pll_nolock", "bad": [], "weak": [{"array", "frames"}],
//                              "stuck": [], "flagged": []}}],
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
