// The device seam's simulated backend: the board model of the hardware folder named by
// BOARD_SIM. Same calls and results as the seam (include/devseam.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace seam_sim {

// Attaches the process to the board model in hwdir. When hwdir holds no model state
// every later call fails (logged); nothing reaches the real hardware. 0 / -1.
int attach(const char* hwdir);

int open(const char* path, int flags);
int close(int fd);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap(size_t len, int prot, int flags, int fd, off_t offset);
int munmap(void* addr, size_t len);
uint32_t reg_read(volatile void* base, uint32_t offset);
void reg_write(volatile void* base, uint32_t offset, uint32_t value);
int netlink_socket(int protocol);
int netlink_bind(int fd, uint32_t port, uint32_t groups);
ssize_t netlink_send(int fd, const void* msg, size_t len, uint32_t port, uint32_t groups);
ssize_t netlink_recv(int fd, void* buf, size_t len, int flags);
ssize_t netlink_recv_from(int fd, void* buf, size_t len, int flags, uint32_t* port);
int gpio_write(int pin, int level);
int power_set(int on);
int power_volt(int volts);
int temp_read(uint8_t* temp);
int firmware_write(const char* file);

}  // namespace seam_sim
