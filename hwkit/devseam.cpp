// The device seam: the choice of backend and the real board's backend.
//
// The backend is chosen once per process, at the first call, from BOARD_SIM: unset or
// empty selects the real hardware below; a folder selects the board model in that folder
// (devseam_sim.cpp). A build without the model refuses every call when BOARD_SIM is set,
// and a folder without a model state makes the simulated backend refuse every call: a
// process meant for a simulated board never touches the real hardware.
//
// The real board:
// - /dev/axi, /dev/dagk, /dev/watchdog0: plain open/ioctl/mmap; registers are volatile
//   32-bit accesses in the mapped window.
// - Netlink: AF_NETLINK raw sockets of the driver's protocol, addressed with sockaddr_nl
//   (port id in nl_pid, port 0 is the kernel).
// - GPIO: the GPIO character device uAPI v2 on /dev/gpiochip0, pin number = line offset.
//   A line is requested as an output at its first write and kept for the life of the
//   process (the line holds its level only while requested); another process asking for
//   a line held here gets EBUSY.
// - Hashboard supply: a PMBus regulator on /dev/i2c-0 at address 0x10. OPERATION (0x01)
//   0x80 switches it on, 0x00 off; VOUT_COMMAND (0x21) takes volts as a linear word with
//   the exponent -8 (volts * 256), low byte first.
// - Temperature: /sys/class/hwmon/hwmon0/temp1_input (millidegrees Celsius).
// - Firmware: "flashcp IMAGE /dev/mtd2" from /usr/sbin, run with execv (no shell); the
//   image must be a non-empty regular file.
#include "devseam.h"

#include "devseam_sim.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

enum class Backend { Real, Sim, Refused };

Backend choose_backend() {
    const char* hwdir = std::getenv("BOARD_SIM");
    if (hwdir == nullptr || hwdir[0] == '\0') return Backend::Real;
#ifdef HWKIT_BOARD_MODEL
    seam_sim::attach(hwdir);  // a folder without a model leaves the backend refusing calls
    return Backend::Sim;
#else
    std::fprintf(stderr, "devseam: BOARD_SIM='%s' is set but this build has no board model; device calls fail\n",
                 hwdir);
    return Backend::Refused;
#endif
}

Backend backend() {
    static const Backend b = choose_backend();
    return b;
}

// True (with a log line) when the process may not use any backend.
bool refused(const char* call) {
    if (backend() != Backend::Refused) return false;
    std::fprintf(stderr, "devseam: %s refused: no board model in this build\n", call);
    errno = ENODEV;
    return true;
}

#ifdef HWKIT_BOARD_MODEL
#define SEAM_SIM(call) \
    if (backend() == Backend::Sim) return seam_sim::call
#else
#define SEAM_SIM(call) static_cast<void>(0)
#endif

// ---- real board --------------------------------------------------------------

constexpr const char* GPIO_CHIP = "/dev/gpiochip0";
constexpr int GPIO_LINES = 64;
constexpr const char* I2C_BUS = "/dev/i2c-0";
constexpr int PSU_ADDR = 0x10;
constexpr uint8_t PMBUS_OPERATION = 0x01;
constexpr uint8_t PMBUS_VOUT_COMMAND = 0x21;
constexpr uint8_t PMBUS_ON = 0x80;
constexpr uint8_t PMBUS_OFF = 0x00;
constexpr int VOLT_MAX = 20;
constexpr const char* TEMP_INPUT = "/sys/class/hwmon/hwmon0/temp1_input";
constexpr const char* FLASH_TOOL = "/usr/sbin/flashcp";
constexpr const char* FLASH_PART = "/dev/mtd2";

struct GpioLines {
    std::mutex mu;
    std::array<int, GPIO_LINES> fds;
    GpioLines() { fds.fill(-1); }
};

GpioLines& gpio_lines() {
    static GpioLines lines;
    return lines;
}

// Requests line pin as an output driven to level; the line descriptor or -1.
int gpio_request(int pin, int level) {
    const int chip = ::open(GPIO_CHIP, O_RDWR | O_CLOEXEC);
    if (chip < 0) {
        std::fprintf(stderr, "devseam: cannot open %s: %s\n", GPIO_CHIP, std::strerror(errno));
        return -1;
    }
    gpio_v2_line_request req{};
    req.offsets[0] = static_cast<uint32_t>(pin);
    req.num_lines = 1;
    std::snprintf(req.consumer, sizeof(req.consumer), "hwkit");
    req.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    req.config.attrs[0].attr.values = static_cast<uint64_t>(level);
    req.config.attrs[0].mask = 1;
    const int rc = ::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &req);
    const int err = errno;
    ::close(chip);
    if (rc != 0) {
        std::fprintf(stderr, "devseam: cannot request gpio line %d: %s\n", pin, std::strerror(err));
        errno = err;
        return -1;
    }
    return req.fd;
}

int real_gpio_write(int pin, int level) {
    if (pin < 0 || pin >= GPIO_LINES || (level != 0 && level != 1)) {
        std::fprintf(stderr, "devseam: gpio write of pin %d level %d refused\n", pin, level);
        errno = EINVAL;
        return -1;
    }
    GpioLines& lines = gpio_lines();
    std::lock_guard<std::mutex> guard(lines.mu);
    int& fd = lines.fds[static_cast<size_t>(pin)];
    if (fd < 0) {
        fd = gpio_request(pin, level);
        return fd < 0 ? -1 : 0;
    }
    gpio_v2_line_values values{};
    values.bits = static_cast<uint64_t>(level);
    values.mask = 1;
    if (::ioctl(fd, GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0) {
        std::fprintf(stderr, "devseam: gpio line %d set failed: %s\n", pin, std::strerror(errno));
        return -1;
    }
    return 0;
}

// Writes bytes to the supply regulator.
int psu_write(const uint8_t* bytes, size_t len) {
    const int fd = ::open(I2C_BUS, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "devseam: cannot open %s: %s\n", I2C_BUS, std::strerror(errno));
        return -1;
    }
    int rc = ::ioctl(fd, I2C_SLAVE, PSU_ADDR);
    if (rc == 0) rc = ::write(fd, bytes, len) == static_cast<ssize_t>(len) ? 0 : -1;
    if (rc != 0) std::fprintf(stderr, "devseam: supply regulator write failed: %s\n", std::strerror(errno));
    ::close(fd);
    return rc;
}

int real_power_set(int on) {
    const std::array<uint8_t, 2> cmd{PMBUS_OPERATION, on != 0 ? PMBUS_ON : PMBUS_OFF};
    return psu_write(cmd.data(), cmd.size());
}

int real_power_volt(int volts) {
    if (volts < 0 || volts > VOLT_MAX) {
        std::fprintf(stderr, "devseam: supply voltage %d refused (0..%d)\n", volts, VOLT_MAX);
        errno = EINVAL;
        return -1;
    }
    const unsigned word = static_cast<unsigned>(volts) * 256U;
    const std::array<uint8_t, 3> cmd{PMBUS_VOUT_COMMAND, static_cast<uint8_t>(word & 0xFF),
                                     static_cast<uint8_t>(word >> 8)};
    return psu_write(cmd.data(), cmd.size());
}

int real_temp_read(uint8_t* temp) {
    FILE* fp = std::fopen(TEMP_INPUT, "re");
    if (fp == nullptr) {
        std::fprintf(stderr, "devseam: cannot open %s: %s\n", TEMP_INPUT, std::strerror(errno));
        return -1;
    }
    long milli = 0;
    const int n = std::fscanf(fp, "%ld", &milli);
    std::fclose(fp);
    if (n != 1 || milli < 0 || milli > 255000) {
        std::fprintf(stderr, "devseam: %s holds no temperature in range\n", TEMP_INPUT);
        return -1;
    }
    *temp = static_cast<uint8_t>(milli / 1000);
    return 0;
}

int real_firmware_write(const char* file) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "devseam: cannot start %s: %s\n", FLASH_TOOL, std::strerror(errno));
        return -1;
    }
    if (pid == 0) {
        char* const argv[] = {const_cast<char*>("flashcp"), const_cast<char*>(file), const_cast<char*>(FLASH_PART),
                              nullptr};
        ::execv(FLASH_TOOL, argv);
        _exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "devseam: %s %s %s failed (status 0x%X)\n", FLASH_TOOL, file, FLASH_PART,
                     static_cast<unsigned>(status));
        return -1;
    }
    return 0;
}

sockaddr_nl nl_addr(uint32_t port, uint32_t groups) {
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = port;
    addr.nl_groups = groups;
    return addr;
}

// A firmware image must be a non-empty regular file.
bool firmware_image_ok(const char* file) {
    struct stat st {};
    if (file == nullptr || file[0] == '\0' || ::stat(file, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        std::fprintf(stderr, "devseam: firmware image '%s' is missing or empty\n", file != nullptr ? file : "");
        return false;
    }
    return true;
}

}  // namespace

int seam_open(const char* path, int flags) {
    if (refused("open")) return -1;
    SEAM_SIM(open(path, flags));
    return ::open(path, flags, 0644);
}

int seam_close(int fd) {
    if (refused("close")) return -1;
    SEAM_SIM(close(fd));
    return ::close(fd);
}

int seam_ioctl(int fd, unsigned long request, void* arg) {
    if (refused("ioctl")) return -1;
    SEAM_SIM(ioctl(fd, request, arg));
    return ::ioctl(fd, request, arg);
}

void* seam_mmap(size_t len, int prot, int flags, int fd, off_t offset) {
    if (refused("mmap")) return MAP_FAILED;
    SEAM_SIM(mmap(len, prot, flags, fd, offset));
    return ::mmap(nullptr, len, prot, flags, fd, offset);
}

int seam_munmap(void* addr, size_t len) {
    if (refused("munmap")) return -1;
    SEAM_SIM(munmap(addr, len));
    return ::munmap(addr, len);
}

uint32_t seam_reg_read(volatile void* base, uint32_t offset) {
    if (refused("register read")) return 0;
    SEAM_SIM(reg_read(base, offset));
    return *reinterpret_cast<volatile uint32_t*>(static_cast<volatile uint8_t*>(base) + offset);
}

void seam_reg_write(volatile void* base, uint32_t offset, uint32_t value) {
    if (refused("register write")) return;
    SEAM_SIM(reg_write(base, offset, value));
    *reinterpret_cast<volatile uint32_t*>(static_cast<volatile uint8_t*>(base) + offset) = value;
}

int seam_netlink_socket(int protocol) {
    if (refused("netlink socket")) return -1;
    SEAM_SIM(netlink_socket(protocol));
    return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
}

int seam_netlink_bind(int fd, uint32_t port, uint32_t groups) {
    if (refused("netlink bind")) return -1;
    SEAM_SIM(netlink_bind(fd, port, groups));
    const sockaddr_nl addr = nl_addr(port, groups);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

ssize_t seam_netlink_send(int fd, const void* msg, size_t len, uint32_t port, uint32_t groups) {
    if (refused("netlink send")) return -1;
    SEAM_SIM(netlink_send(fd, msg, len, port, groups));
    const sockaddr_nl addr = nl_addr(port, groups);
    return ::sendto(fd, msg, len, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
}

ssize_t seam_netlink_recv(int fd, void* buf, size_t len, int flags) {
    if (refused("netlink receive")) return -1;
    SEAM_SIM(netlink_recv(fd, buf, len, flags));
    return ::recv(fd, buf, len, flags);
}

ssize_t seam_netlink_recv_from(int fd, void* buf, size_t len, int flags, uint32_t* port) {
    if (refused("netlink receive")) return -1;
    SEAM_SIM(netlink_recv_from(fd, buf, len, flags, port));
    sockaddr_nl from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = ::recvfrom(fd, buf, len, flags, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n >= 0 && port != nullptr) {
        *port = fromLen >= sizeof(from) && from.nl_family == AF_NETLINK ? from.nl_pid : UINT32_MAX;
    }
    return n;
}

int seam_gpio_write(int pin, int level) {
    if (refused("gpio write")) return -1;
    SEAM_SIM(gpio_write(pin, level));
    return real_gpio_write(pin, level);
}

int seam_power_set(int on) {
    if (refused("power switch")) return -1;
    SEAM_SIM(power_set(on));
    return real_power_set(on);
}

int seam_power_volt(int volts) {
    if (refused("power voltage")) return -1;
    SEAM_SIM(power_volt(volts));
    return real_power_volt(volts);
}

int seam_temp_read(uint8_t* temp) {
    if (refused("temperature read")) return -1;
    if (temp == nullptr) return -1;
    SEAM_SIM(temp_read(temp));
    return real_temp_read(temp);
}

int seam_firmware_write(const char* file) {
    if (refused("firmware write") || !firmware_image_ok(file)) return -1;
    SEAM_SIM(firmware_write(file));
    return real_firmware_write(file);
}

bool seam_simulated() { return backend() != Backend::Real; }
