// Network set-up of a board: the veth pair between the board and its LAN, links and
// addresses. Every call acts on the network namespace of the calling process.
#pragma once

#include <sys/types.h>

namespace boardnet {

// The board's side of the veth pair and the LAN side, with the LAN host's address.
constexpr const char* BOARD_IF = "eth0";
constexpr const char* LAN_IF = "lan0";
constexpr const char* LAN_ADDR = "192.168.1.1";
constexpr const char* LAN_MASK = "255.255.255.0";

// Creates a veth pair: `name` stays here, `peer` is moved into the network namespace of
// process `peer_pid`. 0 / -1 (errno set).
int net_veth_create(const char* name, const char* peer, pid_t peer_pid);

// Deletes a link; a missing link is not an error. 0 / -1 (errno set).
int net_link_delete(const char* name);

// Sets the link up. 0 / -1 (errno set).
int net_link_up(const char* name);

// Sets the link down. 0 / -1 (errno set).
int net_link_down(const char* name);

// Gives the link an IPv4 address and netmask (dotted quads). 0 / -1 (errno set).
int net_set_ipv4(const char* name, const char* addr, const char* mask);

}  // namespace boardnet
