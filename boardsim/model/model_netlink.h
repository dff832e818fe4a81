// The driver's netlink channels in the model: one Unix datagram socket per bound port at
// hwdir/nl<proto>-<port>.sock, carrying the same bytes as netlink (16-byte header, then
// the payload). Port 0 is the driver's side: what is sent there is recorded in the state.
#pragma once

#include "model_state.h"

#include <sys/un.h>

#include <string>

namespace hwmodel {

// Fills addr with the socket path of (proto, port). -1 (logged) when the path is too long.
int model_netlink_addr(const std::string& hwdir, int proto, uint32_t port, sockaddr_un& addr);

// Records a message sent to the driver side. The caller holds the state lock.
void model_netlink_sink(ModelState* pstState, int proto, const void* msg, size_t len);

}  // namespace hwmodel
