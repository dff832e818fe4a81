// The driver's netlink channels in the model: one Unix datagram socket per bound port at
// hwdir/nl<proto>-<port>.sock, carrying the same bytes as netlink (16-byte header, then
// the payload). Port 0 is the driver's side: what is sent there is recorded in the state.
#pragma once

#include "model_state.h"

#include <sys/un.h>

#include <string>

#include "owners.h"

namespace hwmodel {

// Fills addr with the socket path of (proto, port). A hardware folder whose path does not
// fit a socket address is reached through a descriptor of the folder ("/proc/self/fd/N/"),
// which dir keeps open: the address is valid while dir lives. -1 (logged) on failure.
int model_netlink_addr(const std::string& hwdir, int proto, uint32_t port, sockaddr_un& addr, UniqueFd& dir);

// Records a message sent to the driver side. The caller holds the state lock.
void model_netlink_sink(ModelState* pstState, int proto, const void* msg, size_t len);

}  // namespace hwmodel
