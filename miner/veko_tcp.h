// IPv4 socket and interface helpers of veko. Addresses are dotted quads in 16-byte
// buffers, MAC addresses "aa:bb:cc:dd:ee:ff" in 18-byte buffers. Get operations leave the
// output untouched on failure.
#pragma once

// TCP client: connected descriptor or -1. No name resolution (see veko_tcp_domain_parse).
int veko_tcp_open(const char* ip, int port);
int veko_tcp_close(int fd);
// len != 0: writes len bytes; len == 0: the text, then one "\n".
int veko_tcp_write(int fd, const char* text, int len);
// Reads at most 2000 bytes into buf (2001 bytes), cut at the first newline. Bytes read or -1.
int veko_tcp_read(int fd, char* buf);
// Listening descriptor (backlog 64) or -1.
int veko_tcp_server_open(const char* ip, int port);
// Blocks until a client connects, retrying every second after a failed accept.
int veko_tcp_server_accept(int fd, const char* ip, int port);
// Reads at most 1024 bytes into buf (1025 bytes). Bytes read or -1.
int veko_tcp_server_read(int fd, char* buf);
int veko_tcp_server_write(int fd, const char* text, int len);

int veko_tcp_set_ip(const char* ifname, const char* ip);
int veko_tcp_get_ip(const char* ifname, char* ip);
int veko_tcp_set_gateway(const char* gateway);
// The third word of the first "default" line of "ip route" (or of its last line).
int veko_tcp_get_gateway(const char* ifname, char* gateway);
int veko_tcp_set_netmask(const char* ifname, const char* mask);
int veko_tcp_get_netmask(const char* ifname, char* mask);
// Writes the flags word: broadcast for "down", broadcast and up for "up".
int veko_tcp_network_updown(const char* ifname, const char* updown);
// Takes the interface down, sets the MAC address and brings it up. After a failed change
// the interface is up again with its old address (-1).
int veko_tcp_set_mac(const char* ifname, const char* mac);
int veko_tcp_get_mac(const char* ifname, char* mac);
// Number of name servers: the first into dns1, the last of the others into dns2.
int veko_tcp_get_dns(char* dns1, char* dns2);
// First IPv4 address of host into ip. 0 / -1.
int veko_tcp_domain_parse(const char* host, char* ip);
// Logs the interface's MAC, address, broadcast, netmask and name servers.
int veko_tcp_get_net(const char* ifname);
// Starts the DHCP client and waits for its verdict: 0 on a lease, -1 otherwise.
int veko_tcp_open_dhcp();
// Stops the DHCP client of eth0. Always 0.
int veko_tcp_close_dhcp();
// Sends the board's settings once to UDP port (255.255.255.255) and waits one second.
int veko_udp_broadcast(int port);
// The same message to port 8001 every 3 seconds until a send fails; then -1.
int veko_broadcast_test();
