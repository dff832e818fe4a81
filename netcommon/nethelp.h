// IPv4 socket and interface helpers shared by veko (veko_tcp) and lunet (lunet_tcp).
// The two daemons use the same operations; what differs (messages, listen backlog, time
// limits) is data in the NetFlavour each entry module passes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nethelp {

constexpr size_t IP_LEN = 16;   // dotted quad and terminator
constexpr size_t MAC_LEN = 18;  // "aa:bb:cc:dd:ee:ff" and terminator
constexpr size_t TCP_READ_MAX = 2000;         // tcp_read: buffer of TCP_READ_MAX + 1
constexpr size_t TCP_SERVER_READ_MAX = 1024;  // tcp_server_read: buffer of 1025
constexpr size_t ROUTE_LINE_LEN = 512;

// Where one of a helper's messages goes.
enum class Sink : uint8_t { None, Log, Stderr, Stdout };

// One message of a helper in a daemon's flavour: a printf format that takes the arguments
// listed for it in NetFlavour (arguments it does not print are skipped with "%.0s" when
// they come first; trailing ones are simply not used). Sink::None writes nothing.
struct NetMsg {
    Sink sink = Sink::None;
    int level = 0;  // log level for Sink::Log
    const char* fmt = nullptr;
};

// What differs between the daemons' use of the helpers.
struct NetFlavour {
    const char* ps8DhcpTag;        // names the daemon in DHCP messages
    int s32Backlog;                // listen backlog of tcp_server_open
    int s32NetLogLevel;            // level of the get_net lines
    unsigned u32MacDownWaitS;      // pause between taking the interface down and the new MAC
    int s32ServerReadTimeoutMs;    // deadline of tcp_server_read; -1: none
    NetMsg connectEnter;           // (): tcp_open starts
    NetMsg connectServer;          // (address as a number, port)
    NetMsg connectLeave;           // (): tcp_open connected
    NetMsg socketFail;             // (error text, errno): tcp_open's socket failed
    NetMsg connectFail;            // (error text, errno)
    NetMsg serverFail;             // (step, error text, errno): tcp_server_open's socket, option,
                                   // bind or listen failed
    NetMsg serverReadFail;         // (descriptor, errno): tcp_server_read failed
    NetMsg netmaskSet;             // (mask)
    NetMsg hostName;               // (host name), before a lookup; None: the name is not read
    NetMsg resolved;               // (canonical name, address)
    NetMsg dhcpKill;               // (tag, client command, kill command)
    NetMsg broadcastSent;          // (text, length, bytes sent)
    NetMsg macDown;                // (interface): taken down for a MAC change
    NetMsg macNew;                 // (new address text)
    NetMsg macUp;                  // (interface): up again with the new address
};

// True when text is exactly four decimal numbers 0..255 separated by dots.
bool is_dotted_quad(const char* text);
// A unicast address a host may have: a dotted quad outside 0.0.0.0/8, loopback (127/8),
// multicast (224/4), the reserved block (240/4) and the broadcast address.
bool is_host_address(const char* text);
// A netmask: a dotted quad of 1 to 30 contiguous one bits from the top.
bool is_netmask(const char* text);
// addr is a host address of the subnet of ip and mask, other than the subnet's own
// address and its broadcast address (mask must be a netmask).
bool is_subnet_host(const char* addr, const char* ip, const char* mask);

// TCP client and server. Addresses are dotted quads, parsed with "%d.%d.%d.%d".
int tcp_open(const NetFlavour& f, const char* ip, int port);
int tcp_close(int fd);
// len != 0: writes len bytes; len == 0: the text and one "\n". fnName names the caller in
// error messages. Result of the last write, -1 on failure.
int tcp_write(const char* fnName, int fd, const char* text, int len);
// Reads at most TCP_READ_MAX bytes into a zeroed buffer of TCP_READ_MAX + 1 bytes and cuts
// the text at its first newline. Bytes read, or -1.
int tcp_read(const char* fnName, int fd, char* buf);
int tcp_server_open(const NetFlavour& f, const char* ip, int port);
// Blocks in accept, retrying every second after a failure.
int tcp_server_accept_retry(int fd);
// Waits at most one second for a client; on time-out the listening socket is closed.
int tcp_server_accept_wait(int fd);
// Reads at most TCP_SERVER_READ_MAX bytes into a zeroed buffer of that size + 1, waiting
// at most the flavour's deadline. Bytes read; -1 failed or closed; -2 nothing arrived in time.
int tcp_server_read(const NetFlavour& f, int fd, char* buf);

// Interface and resolver operations on ifname.
int set_ip(const char* ifname, const char* ip);
int get_ip(const char* ifname, char* ip);
int set_gateway(const char* gateway);
int get_gateway(const char* ifname, char* gateway);
int set_netmask(const NetFlavour& f, const char* ifname, const char* mask);
int get_netmask(const char* ifname, char* mask);
// Writes the flags word: broadcast, plus up for "up".
int network_updown(const char* ifname, const char* updown);
int get_mac(const char* ifname, char* mac);
// Gives the interface the hardware address mac: takes it down, sets the address and brings
// it up again (keeping its other flags). When a step fails the interface is brought back up
// with the address it had. 0 / -1.
int set_mac(const NetFlavour& f, const char* ifname, const unsigned char (&mac)[6]);
// Name servers of the resolver: the first into dns1, every later one into dns2. Number of
// servers, or -1 when the resolver cannot be initialised. bLog logs each server.
int get_dns(char* dns1, char* dns2, bool bLog);
// Writes /etc/resolv.conf with two nameserver lines (through a temporary file).
int set_dns(const char* dns1, const char* dns2);
int domain_parse(const NetFlavour& f, const char* host, char* ip);
int get_net(const NetFlavour& f, const char* ifname);
int open_dhcp(const NetFlavour& f);
int close_dhcp(const NetFlavour& f);

// Sends text to 255.255.255.255:port out of ifname count times, waiting waitSeconds after
// each send. Bound to the interface, the broadcast needs no default route. The datagram
// socket is stored in *ps32Fd while it is open (-1 after). 0 / -1.
int udp_broadcast_send(const NetFlavour& f, const char* ifname, const char* text, int port, int count,
                       int waitSeconds, int* ps32Fd);

// Replaces the file at path with text: written to path.tmp, synced and renamed over it,
// so a power cut leaves the old file or the new one. 0 / -1.
int write_file_replace(const char* path, const char* text);

}  // namespace nethelp
