// Requests and records of the board driver: /dev/axi ioctls, the /dev/dagk cache flush
// and the netlink messages on protocols 25 (results) and 26 (button).
#pragma once

#include <linux/ioctl.h>

#include <cstddef>
#include <cstdint>

constexpr int AXI_QSPI_NUM = 12;  // QSPI channels of the board
constexpr int AXI_CS_NUM = 4;     // chip selects per channel

// A chip of the board: channel 0..AXI_QSPI_NUM - 1, chip select 0..AXI_CS_NUM - 1.
constexpr bool axi_chip_in_board(int qspi, int cs) {
    return qspi >= 0 && qspi < AXI_QSPI_NUM && cs >= 0 && cs < AXI_CS_NUM;
}

constexpr int AXI_QSPI_XFER_WORDS = 32;

constexpr unsigned AXI_IOC_TYPE = 0xAD;
constexpr unsigned DAGK_IOC_TYPE = 0xAE;

// AXI_IOC_SET_INT: result interrupts on or off.
struct AXI_SET_INT_S {
    uint8_t u8Enable = 0;
    uint8_t au8Pad[3] = {};
    int32_t s32QspiUsed = 0;
    int32_t s32QspiSel = 0;
};

// AXI_IOC_QSPI_XFER: one chip-register transfer.
struct AXI_QSPI_XFER_S {
    uint32_t au32Data[AXI_QSPI_XFER_WORDS] = {};
    uint32_t u32Addr = 0;
    int32_t s32Qspi = 0;
    int32_t s32Cs = 0;
    int32_t s32Len = 0;   // words, 1..32
    int32_t s32Dir = 0;   // 1 write, 0 read
    uint8_t u8Flag = 0;
    uint8_t au8Pad[3] = {};
};

// AXI_IOC_BOARD_INFO: geometry and the chips that take jobs.
struct AXI_BOARD_INFO_S {
    int32_t s32BoardVer = 0;
    int32_t s32QspiUsed = 0;
    int32_t s32CsUsed = 0;
    int32_t s32CsSel = 0;
    int32_t s32QspiSel = 0;
    uint8_t aau8ChipOk[AXI_QSPI_NUM][AXI_CS_NUM] = {};
    int32_t s32StartPe = 0;
    int32_t s32EndPe = 0;
};

// AXI_IOC_SEND_JOB: a new job for every working chip.
struct AXI_JOB_S {
    uint32_t au32Header[8] = {};
    uint32_t au32Boundary[8] = {};
};

// AXI_IOC_SEND_NONCE: carries no value.
struct AXI_SEND_NONCE_S {
    uint8_t u8Unused = 0;
};

// AXI_IOC_SET_PRINTK: driver logging of jobs and interrupts.
struct AXI_PRINTK_S {
    int32_t s32JobPrintk = 0;
    int32_t s32IntPrintk = 0;
};

// AXI_IOC_ABORT_CHIP: one chip stops taking jobs.
struct AXI_ABORT_CHIP_S {
    int32_t s32Qspi = 0;
    int32_t s32Cs = 0;
};

static_assert(sizeof(AXI_SET_INT_S) == 12);
static_assert(sizeof(AXI_QSPI_XFER_S) == 152);
static_assert(sizeof(AXI_BOARD_INFO_S) == 76);
static_assert(sizeof(AXI_JOB_S) == 64);
static_assert(sizeof(AXI_SEND_NONCE_S) == 1);
static_assert(sizeof(AXI_PRINTK_S) == 8);
static_assert(sizeof(AXI_ABORT_CHIP_S) == 8);

constexpr unsigned long AXI_IOC_SET_INT = _IOWR(AXI_IOC_TYPE, 1, AXI_SET_INT_S);
constexpr unsigned long AXI_IOC_QSPI_XFER = _IOWR(AXI_IOC_TYPE, 2, AXI_QSPI_XFER_S);
constexpr unsigned long AXI_IOC_BOARD_INFO = _IOWR(AXI_IOC_TYPE, 3, AXI_BOARD_INFO_S);
constexpr unsigned long AXI_IOC_SEND_JOB = _IOWR(AXI_IOC_TYPE, 4, AXI_JOB_S);
constexpr unsigned long AXI_IOC_SEND_NONCE = _IOWR(AXI_IOC_TYPE, 5, AXI_SEND_NONCE_S);
constexpr unsigned long AXI_IOC_SET_PRINTK = _IOWR(AXI_IOC_TYPE, 6, AXI_PRINTK_S);
constexpr unsigned long AXI_IOC_ABORT_CHIP = _IOWR(AXI_IOC_TYPE, 7, AXI_ABORT_CHIP_S);
// /dev/dagk: make the CPU's writes to the DAG area visible to the logic.
constexpr unsigned long DAGK_IOC_FLUSH_CACHE = _IO(DAGK_IOC_TYPE, 0);

static_assert(AXI_IOC_SET_INT == 0xC00CAD01UL);
static_assert(AXI_IOC_QSPI_XFER == 0xC098AD02UL);
static_assert(AXI_IOC_BOARD_INFO == 0xC04CAD03UL);
static_assert(AXI_IOC_SEND_JOB == 0xC040AD04UL);
static_assert(AXI_IOC_SEND_NONCE == 0xC001AD05UL);
static_assert(AXI_IOC_SET_PRINTK == 0xC008AD06UL);
static_assert(AXI_IOC_ABORT_CHIP == 0xC008AD07UL);
static_assert(DAGK_IOC_FLUSH_CACHE == 0xAE00UL);

constexpr size_t AXI_REG_WINDOW_SIZE = 4096;
constexpr size_t DAGK_AREA_SIZE = 100663296;  // 96 MiB

// Netlink channels of the driver.
constexpr int NETLINK_AXI_RESULT = 25;   // results and interrupt failures, to port 100
constexpr int NETLINK_AXI_BUTTON = 26;   // network button, to port 101
constexpr uint32_t NETLINK_AXI_RESULT_PORT = 100;
constexpr uint32_t NETLINK_AXI_BUTTON_PORT = 101;
constexpr size_t NETLINK_AXI_RECV_BUF = 1040;

// The 16-byte header in front of every payload (the layout of struct nlmsghdr).
struct AXI_NL_HEADER_S {
    uint32_t u32Len = 0;    // header + payload
    uint16_t u16Type = 0;
    uint16_t u16Flags = 0;
    uint32_t u32Seq = 0;
    uint32_t u32Pid = 0;    // sender port
};
static_assert(sizeof(AXI_NL_HEADER_S) == 16);

enum : uint8_t {
    AXI_MSG_NONCE = 0,      // a chip found a nonce
    AXI_MSG_IRQ_FAIL = 2,   // a chip's (or a channel's, cs 4) interrupt line fails
};

// Result message payload, little-endian.
struct AXI_ANSWER_MSG_S {
    uint8_t u8Type = 0;
    uint8_t au8Pad[3] = {};
    int32_t s32QspiId = 0;
    int32_t s32QspiCs = 0;
    int32_t s32Pe = 0;
    uint64_t u64Nonce = 0;
    uint8_t au8MixDigest[32] = {};
    uint8_t au8Header[32] = {};
};
static_assert(sizeof(AXI_ANSWER_MSG_S) == 88);
static_assert(offsetof(AXI_ANSWER_MSG_S, s32QspiId) == 4);
static_assert(offsetof(AXI_ANSWER_MSG_S, s32QspiCs) == 8);
static_assert(offsetof(AXI_ANSWER_MSG_S, s32Pe) == 12);
static_assert(offsetof(AXI_ANSWER_MSG_S, u64Nonce) == 16);
static_assert(offsetof(AXI_ANSWER_MSG_S, au8MixDigest) == 24);
static_assert(offsetof(AXI_ANSWER_MSG_S, au8Header) == 56);
