// What confines a board's processes besides its namespaces and its own root: the
// capabilities a board keeps, a system-call filter against the calls that would reach
// past the board (new mounts, remounts, swap, kernel log, key store, terminal input
// injection), and no descriptor or process state that leads back to the host.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace boardjail {

// Capabilities a board keeps; every other one (including those newer than this list)
// leaves the bounding, permitted, effective, inheritable and ambient sets.
uint64_t jail_kept_caps();

// Closes every descriptor from 3 up except those in keep. 0 / -1.
int jail_close_fds(std::initializer_list<int> keep);

// Refuses standard descriptors that are folders (a folder descriptor leads past the
// board's root). 0 / -1 (message on stderr).
int jail_check_std_fds();

// Installs the system-call filter and drops the capabilities outside jail_kept_caps();
// also makes the process not dumpable until its next exec (so board processes cannot
// reach its descriptors or executable through /proc). Irreversible; inherited by
// children and kept across exec. 0 / -1 (message on stderr).
int jail_lock();

}  // namespace boardjail
