// The device seam: every access to the board's hardware goes through these calls.
// They use the real system calls, or, when BOARD_SIM names a simulated board's
// hardware folder, the board model. The choice is made once per process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

constexpr const char* SEAM_DEV_AXI = "/dev/axi";
constexpr const char* SEAM_DEV_DAGK = "/dev/dagk";
constexpr const char* SEAM_DEV_WATCHDOG = "/dev/watchdog0";

// libhwkit.so exports these functions (and hwkit.h's), nothing else.
#pragma GCC visibility push(default)

// Device nodes: /dev/axi, /dev/dagk, /dev/watchdog0 (other paths are opened as files).
int seam_open(const char* path, int flags);
int seam_close(int fd);
int seam_ioctl(int fd, unsigned long request, void* arg);
void* seam_mmap(size_t len, int prot, int flags, int fd, off_t offset);
int seam_munmap(void* addr, size_t len);

// 32-bit registers of the mapped /dev/axi window; offset in bytes.
uint32_t seam_reg_read(volatile void* base, uint32_t offset);
void seam_reg_write(volatile void* base, uint32_t offset, uint32_t value);

// The driver's netlink channels (protocols 25 and 26). Messages carry the 16-byte header.
int seam_netlink_socket(int protocol);
int seam_netlink_bind(int fd, uint32_t port, uint32_t groups);
ssize_t seam_netlink_send(int fd, const void* msg, size_t len, uint32_t port, uint32_t groups);
ssize_t seam_netlink_recv(int fd, void* buf, size_t len, int flags);
// As seam_netlink_recv, with the sender's port id in *port: 0 is the kernel (the driver).
ssize_t seam_netlink_recv_from(int fd, void* buf, size_t len, int flags, uint32_t* port);

// Board hardware behind libhwkit.
int seam_gpio_write(int pin, int level);
int seam_power_set(int on);
int seam_power_volt(int volts);
int seam_temp_read(uint8_t* temp);
int seam_firmware_write(const char* file);

// True when this process runs on a simulated board.
bool seam_simulated();

#pragma GCC visibility pop
