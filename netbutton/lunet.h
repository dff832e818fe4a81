// Start-up of the network-button daemon: command line, network at boot, signals.
#pragma once

// Ethernet link of eth0: 0 up, -1 down, -2 when the query fails.
int lunet_get_network_status();
// Applies the network at start-up: the file once the link is up, else the default address.
void lunet_network_startup();
