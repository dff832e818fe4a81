// The link of a network interface, watched through route netlink.
#pragma once

namespace nethelp {

// Reports the link (lower layer up) of ifname for ever: every link message of the interface
// calls onLink. An overrun of the socket (a burst of link events) is followed by a query of
// the link, so that its last state is reported even when the events were lost; other
// failures retry after a growing pause and reopen the socket. Messages that the kernel did
// not send are dropped.
[[noreturn]] void watch_link(const char* ifname, void (*onLink)(bool up));

}  // namespace nethelp
