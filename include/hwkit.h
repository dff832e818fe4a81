// libhwkit.so: the board-support library shared by veko, lunet and webgate.
#pragma once

#include <cstdint>

constexpr int HWKIT_LOG_ERROR = 1;
constexpr int HWKIT_LOG_INFO = 2;
constexpr int HWKIT_LOG_DEBUG = 3;

constexpr int HWKIT_LOG_CHANNEL_DAEMON = 0;  // veko, lunet
constexpr int HWKIT_LOG_CHANNEL_CGI = 1;     // webgate: standard output is the HTTP reply

constexpr int HWKIT_KV_LEN = 50;  // key and value buffers of hwkit_cfg_str_to_kv

// libhwkit.so exports these functions and the device seam's (devseam.h), nothing else.
extern "C" {
#pragma GCC visibility push(default)

// One log entry at level 1 error, 2 info, 3 debug. frag 1 continues the current line.
void hwkit_log_print(int level, int frag, int channel, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Loads the log settings file. An empty path gives the defaults and 0; a missing or
// unreadable file gives the defaults and -1; invalid values are refused one by one.
int hwkit_log_cfg_analysis(const char* path);
void hwkit_log_cfg_print(void);
int hwkit_log_get_job_printk(void);
int hwkit_log_get_int_printk(void);

// Splits "key = value" into two NUL-terminated buffers of HWKIT_KV_LEN bytes, blanks
// around key and value trimmed. Non-zero when a pair was found.
int hwkit_cfg_str_to_kv(const char* line, char* key, char* value);

int hwkit_i2c_read_temp(uint8_t* temp);
int hwkit_i2c_set_poweron(void);
int hwkit_i2c_set_powerdown(void);
int hwkit_i2c_set_power_volt(int volts);
int hwkit_gpio_write(int pin, int level);
// 0 when the boot environment's mac_write flag is set, non-zero otherwise.
int hwkit_getenv_mac_write(void);
int hwkit_update(const char* file);
// Restarts the board as every program does: "head -n 1 /dev/mtd0", GPIO line 9 low, then
// "reboot", the two commands through system(). 0 when reboot was started, -1 otherwise.
int hwkit_board_reboot(void);

#pragma GCC visibility pop
}  // extern "C"
