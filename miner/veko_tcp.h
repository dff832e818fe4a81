// IPv4 interface helpers of veko.
#pragma once

// MAC address of the interface as "aa:bb:cc:dd:ee:ff" into an 18-byte buffer. 0 / -1;
// the buffer is left untouched on failure.
int veko_tcp_get_mac(const char* ifname, char* mac);
// IPv4 address of the interface as a dotted quad into a 16-byte buffer. 0 / -1; the
// buffer is left untouched on failure.
int veko_tcp_get_ip(const char* ifname, char* ip);
// Stops the DHCP client of eth0. Always 0.
int veko_tcp_close_dhcp();
