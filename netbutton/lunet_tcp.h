// IPv4 socket and interface helpers of lunet: the shared helpers with lunet's messages,
// argument checks, a one-second accept and the resolver file writer.
#pragma once

int lunet_tcp_open(const char* ip, int port);
int lunet_tcp_close(int fd);
// len != 0: writes len bytes; len == 0: the text, then one "\n".
int lunet_tcp_write(int fd, const char* text, int len);
// Reads at most 2000 bytes into buf (2001 bytes), cut at the first newline.
int lunet_tcp_read(int fd, char* buf);
// Listening descriptor (backlog 10) or -1.
int lunet_tcp_server_open(const char* ip, int port);
// Waits at most one second for a client; on time-out or error the listening descriptor
// is closed and -1 returned.
int lunet_tcp_server_accept(int fd, const char* ip, int port);
// Reads at most 1024 bytes into buf (1025 bytes), terminated, waiting at most 10 s for
// them. Bytes read; -1 failed or closed; -2 nothing arrived in time.
int lunet_tcp_server_read(int fd, char* buf);

int lunet_tcp_set_ip(const char* ifname, const char* ip);
int lunet_tcp_get_ip(const char* ifname, char* ip);
int lunet_tcp_set_gateway(const char* gateway);
int lunet_tcp_get_gateway(const char* ifname, char* gateway);
int lunet_tcp_set_netmask(const char* ifname, const char* mask);
int lunet_tcp_get_netmask(const char* ifname, char* mask);
// Test operation: gives the interface the fixed address 00:01:02:03:04:53 (mac ignored).
// After a failed change the interface is up again with its old address (-1).
int lunet_tcp_set_mac(const char* ifname, const char* mac);
int lunet_tcp_get_mac(const char* ifname, char* mac);
// Name servers of the resolver into dns1 and dns2. 0 / -1.
int lunet_tcp_get_dns(char* dns1, char* dns2);
// Writes /etc/resolv.conf: "nameserver dns1" and "nameserver dns2". 0 / -1.
int lunet_tcp_set_dns(const char* dns1, const char* dns2);
int lunet_tcp_open_dhcp();
int lunet_tcp_close_dhcp();
int lunet_tcp_domain_parse(const char* host, char* ip);
int lunet_tcp_domain_parse_test(const char* host, char* ip);
int lunet_tcp_get_net(const char* ifname);
// Refreshes the network record from eth0 and sends it count times to UDP port
// (255.255.255.255), one second apart. setip 1: "setip" "yes", else "no". 0 / -1.
int lunet_udp_broadcast(int port, int count, int setip);
