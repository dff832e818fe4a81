// The device seam on a simulated board: driver requests, register window, watchdog,
// DAG memory, netlink channels and the board hardware, checked through the model's status.
#include "axi_driver.h"
#include "devseam.h"
#include "hwdir_fixture.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

namespace {

// main sets this before RUN_ALL_TESTS, so hwdir() can be used only inside the tests.
TempHwdir* g_hw = nullptr;  // the board of this test process (BOARD_SIM)

const std::string& hwdir() { return g_hw->path(); }

// An open simulated device, closed at the end of the test.
class Device {
public:
    // seam_open gives -1 on failure. The destructor then skips the close, and each test checks
    // fd() itself.
    explicit Device(const char* path) : m_fd(seam_open(path, O_RDWR)) {}
    ~Device() {
        if (m_fd >= 0) seam_close(m_fd);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Every test in this process shares one board. Counters such as jobs, nonce sends, transfers and
// aborts are therefore compared with a snapshot taken first, while fields set here are compared
// directly.
TEST(SeamDriver, KnownRequestsAreRecordedExactly) {
    Device axi(SEAM_DEV_AXI);
    ASSERT_GE(axi.fd(), 0);
    CJsonPtr before = model_status(hwdir());

    AXI_PRINTK_S printk{1, 0};
    AXI_BOARD_INFO_S info;
    info.s32BoardVer = 1;
    info.s32QspiUsed = 12;
    info.s32CsUsed = 4;
    info.s32StartPe = 0;
    info.s32EndPe = 11;
    // Only these two chips are marked good. The check below sums all 12 x 4 entries and expects 2.
    info.aau8ChipOk[3][2] = 1;
    info.aau8ChipOk[11][3] = 1;
    AXI_SET_INT_S setInt;
    setInt.u8Enable = 1;
    setInt.s32QspiUsed = 12;
    AXI_JOB_S job;
    job.au32Header[0] = 0x11223344;
    job.au32Boundary[7] = 0xFFFF;
    AXI_SEND_NONCE_S nonce;
    AXI_ABORT_CHIP_S abortA{2, 1};
    AXI_ABORT_CHIP_S abortB{11, 3};
    AXI_QSPI_XFER_S xfer;
    xfer.s32Qspi = 5;
    xfer.s32Cs = 2;
    xfer.s32Len = 4;
    xfer.s32Dir = 1;
    xfer.au32Data[0] = 0xAAAA5555;

    struct Request {
        unsigned long code;
        void* arg;
    };
    // abortA is sent twice, around abortB. The abort log must keep all three in order, and the
    // count for channel 2, cs 1 must rise by 2.
    const Request requests[] = {
        {AXI_IOC_SET_PRINTK, &printk}, {AXI_IOC_BOARD_INFO, &info},   {AXI_IOC_SET_INT, &setInt},
        {AXI_IOC_SEND_JOB, &job},      {AXI_IOC_SEND_NONCE, &nonce},  {AXI_IOC_ABORT_CHIP, &abortA},
        {AXI_IOC_ABORT_CHIP, &abortB}, {AXI_IOC_ABORT_CHIP, &abortA}, {AXI_IOC_QSPI_XFER, &xfer},
    };
    for (const Request& r : requests) EXPECT_EQ(seam_ioctl(axi.fd(), r.code, r.arg), 0) << std::hex << r.code;

    CJsonPtr s = model_status(hwdir());
    ASSERT_TRUE(s);
    const cJSON* d = json_at(s.get(), "driver");
    EXPECT_EQ(json_num(d, "printk", "set"), 1);
    EXPECT_EQ(json_num(d, "printk", "job"), 1);
    EXPECT_EQ(json_num(d, "printk", "int"), 0);
    EXPECT_EQ(json_num(d, "board_info", "board_ver"), 1);
    EXPECT_EQ(json_num(d, "board_info", "qspi_used"), 12);
    EXPECT_EQ(json_num(d, "board_info", "end_pe"), 11);
    const cJSON* chipOk = json_at(d, "board_info", "chip_ok");
    int ok = 0;
    for (int q = 0; q < 12; ++q)
        for (int c = 0; c < 4; ++c) ok += cJSON_GetArrayItem(cJSON_GetArrayItem(chipOk, q), c)->valueint;
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(chipOk, 3), 2)->valueint, 1);
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(chipOk, 11), 3)->valueint, 1);
    EXPECT_EQ(json_num(d, "set_int", "enable"), 1);
    EXPECT_EQ(json_num(d, "set_int", "qspi_used"), 12);
    EXPECT_EQ(json_num(d, "jobs"), json_num(before.get(), "driver", "jobs") + 1);
    EXPECT_EQ(cJSON_GetArrayItem(json_at(d, "last_job", "header"), 0)->valuedouble, 0x11223344);
    EXPECT_EQ(cJSON_GetArrayItem(json_at(d, "last_job", "boundary"), 7)->valuedouble, 0xFFFF);
    EXPECT_EQ(json_num(d, "nonce_sends"), json_num(before.get(), "driver", "nonce_sends") + 1);
    EXPECT_EQ(json_num(d, "xfers"), json_num(before.get(), "driver", "xfers") + 1);
    // The transfer's chip select is recorded per channel, so channel 5 shows cs 2.
    EXPECT_EQ(cJSON_GetArrayItem(json_at(d, "xfer_cs"), 5)->valueint, 2);
    // A write transfer (s32Dir 1) leaves the caller's data as it was.
    EXPECT_EQ(xfer.au32Data[0], 0xAAAA5555u) << "a write transfer keeps its data";

    const cJSON* aborts = json_at(d, "aborts");
    const int n = cJSON_GetArraySize(aborts);
    // Earlier tests may have left aborts, so only the last three entries are checked, and their
    // seq numbers must follow each other.
    ASSERT_GE(n, 3);
    const int expected[][2] = {{2, 1}, {11, 3}, {2, 1}};
    for (int i = 0; i < 3; ++i) {
        const cJSON* a = cJSON_GetArrayItem(aborts, n - 3 + i);
        EXPECT_EQ(json_num(a, "qspi"), expected[i][0]);
        EXPECT_EQ(json_num(a, "cs"), expected[i][1]);
    }
    EXPECT_EQ(json_num(cJSON_GetArrayItem(aborts, n - 1), "seq"), json_num(cJSON_GetArrayItem(aborts, n - 2), "seq") + 1);
    EXPECT_EQ(cJSON_GetArrayItem(cJSON_GetArrayItem(json_at(d, "abort_chips"), 2), 1)->valueint,
              cJSON_GetArrayItem(cJSON_GetArrayItem(json_at(before.get(), "driver", "abort_chips"), 2), 1)->valueint + 2);
}

// A read transfer (s32Dir 0) of 32 words fills the buffer with zeros. The 0x5A5A5A5A fill shows
// that the buffer was really written.
TEST(SeamDriver, ReadTransferGivesZerosAndBadRequestsFail) {
    Device axi(SEAM_DEV_AXI);
    ASSERT_GE(axi.fd(), 0);
    AXI_QSPI_XFER_S xfer;
    xfer.s32Qspi = 0;
    xfer.s32Cs = 0;
    xfer.s32Len = 32;
    xfer.s32Dir = 0;
    std::fill(std::begin(xfer.au32Data), std::end(xfer.au32Data), 0x5A5A5A5Au);
    ASSERT_EQ(seam_ioctl(axi.fd(), AXI_IOC_QSPI_XFER, &xfer), 0);
    for (uint32_t w : xfer.au32Data) EXPECT_EQ(w, 0u);

    AXI_ABORT_CHIP_S badChip{12, 0};
    AXI_QSPI_XFER_S badLen;
    badLen.s32Len = 33;
    AXI_PRINTK_S printk;
    struct Case {
        unsigned long code;
        void* arg;
        int err;
    };
    // Request 8 does not exist and 0x1234 is not a request of this type, so both give EINVAL. An
    // abort request with its size field raised by one, and a null argument, give EFAULT. Channel
    // 12 is past 0..11 and 33 words is past the 32-word limit, so both give EINVAL.
    const Case cases[] = {
        {_IOWR(AXI_IOC_TYPE, 8, AXI_PRINTK_S), &printk, EINVAL},   // no such request
        {0x1234, &printk, EINVAL},
        {_IOWR(AXI_IOC_TYPE, 6, AXI_ABORT_CHIP_S) + (1UL << _IOC_SIZESHIFT), &printk, EFAULT},  // wrong size
        {AXI_IOC_SET_PRINTK, nullptr, EFAULT},
        {AXI_IOC_ABORT_CHIP, &badChip, EINVAL},
        {AXI_IOC_QSPI_XFER, &badLen, EINVAL},
    };
    // Of the six failing cases, the test expects exactly three to raise the unknown_requests
    // count.
    const double unknownBefore = json_num(model_status(hwdir()).get(), "driver", "unknown_requests");
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_EQ(seam_ioctl(axi.fd(), c.code, c.arg), -1) << std::hex << c.code;
        EXPECT_EQ(errno, c.err) << std::hex << c.code;
    }
    EXPECT_EQ(json_num(model_status(hwdir()).get(), "driver", "unknown_requests"), unknownBefore + 3);
}

// Register accesses go through seam_reg_read and seam_reg_write on the mapped base, which reach
// the model's registers at those offsets.
TEST(SeamRegisters, WindowReachesTheModelAndRawAccessFaults) {
    Device axi(SEAM_DEV_AXI);
    void* base = seam_mmap(AXI_REG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, axi.fd(), 0);
    ASSERT_NE(base, MAP_FAILED);
    // 0xF00 = 5 leaves the fan enabled, as the status shows. 0xF34 = 500 gives 500 / 25 = 20
    // percent duty, and 0xF38 reads the same high time back.
    seam_reg_write(base, 0xF00, 0x5);
    seam_reg_write(base, 0xF34, 500);
    EXPECT_EQ(seam_reg_read(base, 0xF38), 500u);
    // 0x328 is channel 3's clock divider: offset 0x28 in the channel's 0x100 block, as 0x128 is
    // for channel 1.
    seam_reg_write(base, 0x328, 16);
    EXPECT_EQ(seam_reg_read(base, 0x328), 16u);
    CJsonPtr s = model_status(hwdir());
    EXPECT_EQ(json_num(s.get(), "fan", "duty"), 20);
    EXPECT_EQ(json_num(s.get(), "fan", "enabled"), 1);

    int stray = 0;
    // A pointer outside the mapped window reads 0 instead of reaching the registers.
    EXPECT_EQ(seam_reg_read(&stray, 0xF34), 0u) << "only the mapped window reaches the registers";
    // A plain load from the mapping, bypassing seam_reg_read, must end the process; EXPECT_DEATH
    // runs it in a child.
    EXPECT_DEATH(static_cast<void>(*static_cast<volatile uint32_t*>(base)), "")
        << "a raw pointer access must not pass silently";
    EXPECT_EQ(seam_munmap(base, AXI_REG_WINDOW_SIZE), 0);
    // An 8192-byte mapping, larger than the 0x1000-byte span of the register offsets, is refused.
    EXPECT_EQ(seam_mmap(8192, PROT_READ, MAP_SHARED, axi.fd(), 0), MAP_FAILED);
}

// The inner scope closes the watchdog before the last check, which expects the open flag to drop
// back to 0.
TEST(SeamWatchdog, TimeoutKeepaliveAndDisable) {
    {
        Device wd(SEAM_DEV_WATCHDOG);
        ASSERT_GE(wd.fd(), 0);
        CJsonPtr s = model_status(hwdir());
        EXPECT_EQ(json_num(s.get(), "watchdog", "open"), 1);
        EXPECT_EQ(json_num(s.get(), "watchdog", "enabled"), 1) << "opening arms the watchdog";

        int timeout = 120;
        // SETTIMEOUT writes back the timeout in effect, here the 120 asked for. A timeout of 0 is
        // refused with EINVAL.
        ASSERT_EQ(seam_ioctl(wd.fd(), WDIOC_SETTIMEOUT, &timeout), 0);
        EXPECT_EQ(timeout, 120);
        int got = 0;
        ASSERT_EQ(seam_ioctl(wd.fd(), WDIOC_GETTIMEOUT, &got), 0);
        EXPECT_EQ(got, 120);
        int bad = 0;
        EXPECT_EQ(seam_ioctl(wd.fd(), WDIOC_SETTIMEOUT, &bad), -1);
        EXPECT_EQ(errno, EINVAL);

        // Keepalives are compared with a snapshot, and the last keepalive time must be past 0.
        const double before = json_num(model_status(hwdir()).get(), "watchdog", "keepalives");
        int dummy = 0;
        ASSERT_EQ(seam_ioctl(wd.fd(), WDIOC_KEEPALIVE, &dummy), 0);
        ASSERT_EQ(seam_ioctl(wd.fd(), WDIOC_KEEPALIVE, &dummy), 0);
        int options = WDIOS_DISABLECARD;
        // WDIOS_DISABLECARD disarms the watchdog while it stays open. An option word the model
        // does not accept is refused.
        ASSERT_EQ(seam_ioctl(wd.fd(), WDIOC_SETOPTIONS, &options), 0);
        s = model_status(hwdir());
        EXPECT_EQ(json_num(s.get(), "watchdog", "keepalives"), before + 2);
        EXPECT_GT(json_num(s.get(), "watchdog", "last_keepalive_ms"), 0);
        EXPECT_EQ(json_num(s.get(), "watchdog", "timeout"), 120);
        EXPECT_EQ(json_num(s.get(), "watchdog", "enabled"), 0);
        options = 0x40;
        EXPECT_EQ(seam_ioctl(wd.fd(), WDIOC_SETOPTIONS, &options), -1);
    }
    EXPECT_EQ(json_num(model_status(hwdir()).get(), "watchdog", "open"), 0);
}

// The DAG area maps the board's dagk.img. A word stored in its last 4 bytes is found at that
// offset in the file after munmap.
TEST(SeamDagk, MapsTheImageAndCountsFlushes) {
    Device dagk(SEAM_DEV_DAGK);
    ASSERT_GE(dagk.fd(), 0);
    void* area = seam_mmap(DAGK_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, dagk.fd(), 0);
    ASSERT_NE(area, MAP_FAILED);
    const uint32_t word = 0xC0FFEE11;
    std::memcpy(static_cast<uint8_t*>(area) + DAGK_AREA_SIZE - 4, &word, 4);
    const double before = json_num(model_status(hwdir()).get(), "dagk", "flushes");
    ASSERT_EQ(seam_ioctl(dagk.fd(), DAGK_IOC_FLUSH_CACHE, nullptr), 0);
    // Request 1 of the DAG type is not the flush; it fails and is not counted, so flushes rise by
    // exactly 1.
    EXPECT_EQ(seam_ioctl(dagk.fd(), _IO(DAGK_IOC_TYPE, 1), nullptr), -1);
    EXPECT_EQ(json_num(model_status(hwdir()).get(), "dagk", "flushes"), before + 1);
    ASSERT_EQ(seam_munmap(area, DAGK_AREA_SIZE), 0);

    std::ifstream img(hwdir() + "/dagk.img", std::ios::binary);
    img.seekg(DAGK_AREA_SIZE - 4);
    uint32_t stored = 0;
    img.read(reinterpret_cast<char*>(&stored), 4);
    EXPECT_EQ(stored, word) << "the mapping is the image file";
    // A mapping that starts at DAGK_AREA_SIZE, past the end of the area, is refused.
    EXPECT_EQ(seam_mmap(4096, PROT_READ, MAP_SHARED, dagk.fd(), DAGK_AREA_SIZE), MAP_FAILED);
}

TEST(SeamNetlink, DriverMessageReachesTheBoundPort) {
    const int fd = seam_netlink_socket(NETLINK_AXI_RESULT);
    ASSERT_GE(fd, 0);
    // Once the result protocol's socket is bound on its port, messages the model sends to that
    // protocol and port reach it.
    ASSERT_EQ(seam_netlink_bind(fd, NETLINK_AXI_RESULT_PORT, 0), 0);
    AXI_ANSWER_MSG_S answer;
    answer.u8Type = AXI_MSG_IRQ_FAIL;
    answer.s32QspiId = 7;
    answer.s32QspiCs = 4;
    answer.u64Nonce = 0x0123456789ABCDEFULL;
    ASSERT_EQ(hwmodel::model_netlink_send(hwdir(), NETLINK_AXI_RESULT, NETLINK_AXI_RESULT_PORT, &answer, sizeof(answer)), 0);
    // No socket in this process is bound on the button protocol, so the model's send there fails.
    EXPECT_EQ(hwmodel::model_netlink_send(hwdir(), NETLINK_AXI_BUTTON, NETLINK_AXI_BUTTON_PORT, "x", 1), -1)
        << "nobody listens on protocol 26";

    std::array<uint8_t, NETLINK_AXI_RECV_BUF> buf{};
    const ssize_t n = seam_netlink_recv(fd, buf.data(), buf.size(), 0);
    // The payload arrives behind a 16-byte header. The header's length covers both parts, and its
    // pid is 0.
    ASSERT_EQ(n, static_cast<ssize_t>(16 + sizeof(answer)));
    AXI_NL_HEADER_S hdr;
    std::memcpy(&hdr, buf.data(), sizeof(hdr));
    EXPECT_EQ(hdr.u32Len, 16 + sizeof(answer));
    EXPECT_EQ(hdr.u32Pid, 0u);
    EXPECT_EQ(std::memcmp(buf.data() + 16, &answer, sizeof(answer)), 0);

    const char hello[20] = "hello driver";
    // A send from this process returns the full 20 bytes, and the model records its protocol and
    // length.
    EXPECT_EQ(seam_netlink_send(fd, hello, sizeof(hello), 0, 0), static_cast<ssize_t>(sizeof(hello)));
    CJsonPtr s = model_status(hwdir());
    EXPECT_EQ(json_num(s.get(), "netlink", "last_proto"), NETLINK_AXI_RESULT);
    EXPECT_EQ(json_num(s.get(), "netlink", "last_len"), sizeof(hello));
    ASSERT_EQ(seam_close(fd), 0);
    // The port's socket file, nl25-100.sock in the board folder, is gone after seam_close.
    EXPECT_NE(access((hwdir() + "/nl25-100.sock").c_str(), F_OK), 0) << "closing releases the port";
}

// Voltage 12 is accepted and 99 refused. model_set_temperature moves the default 45 to 71 and
// refuses 151, and the board keeps 71 for any later test.
TEST(SeamHardware, PowerTemperatureGpioAndFirmware) {
    EXPECT_EQ(seam_power_set(1), 0);
    EXPECT_EQ(seam_power_volt(12), 0);
    EXPECT_EQ(seam_power_volt(99), -1);
    uint8_t temp = 0;
    ASSERT_EQ(seam_temp_read(&temp), 0);
    EXPECT_EQ(temp, 45);
    ASSERT_EQ(hwmodel::model_set_temperature(hwdir(), 71), 0);
    EXPECT_EQ(hwmodel::model_set_temperature(hwdir(), 151), -1);
    ASSERT_EQ(seam_temp_read(&temp), 0);
    EXPECT_EQ(temp, 71);
    EXPECT_EQ(seam_gpio_write(15, 1), 0);

    const std::string empty = hwdir() + "/empty.img";
    const std::string image = hwdir() + "/fw.img";
    std::ofstream(empty).close();
    std::ofstream(image) << "firmware";
    // A missing file, an empty file and a folder are refused. Only the non-empty image counts, so
    // the update count is 1 and the recorded image is its path.
    EXPECT_EQ(seam_firmware_write((hwdir() + "/missing.img").c_str()), -1);
    EXPECT_EQ(seam_firmware_write(empty.c_str()), -1);
    EXPECT_EQ(seam_firmware_write(hwdir().c_str()), -1) << "a folder is no image";
    EXPECT_EQ(seam_firmware_write(image.c_str()), 0);

    CJsonPtr s = model_status(hwdir());
    EXPECT_EQ(json_num(s.get(), "power", "on"), 1);
    EXPECT_EQ(json_num(s.get(), "power", "volt"), 12);
    EXPECT_EQ(json_num(s.get(), "gpio", "levels", "15"), 1);
    EXPECT_EQ(json_num(s.get(), "update", "count"), 1);
    EXPECT_STREQ(cJSON_GetStringValue(json_at(s.get(), "update", "image")), image.c_str());
    EXPECT_TRUE(seam_simulated());
}

// The forked child inherits BOARD_SIM and opens the same board, so each process adds 50 jobs to
// one shared state. A total short of 100 would mean an update was lost.
TEST(SeamProcesses, TwoProcessesShareOneBoard) {
    const double jobsBefore = json_num(model_status(hwdir()).get(), "driver", "jobs");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens its own device and drives the hardware.
        const int fd = seam_open(SEAM_DEV_AXI, O_RDWR);
        AXI_JOB_S job;
        // rc starts at 1 when the open failed and becomes nonzero when any later call fails.
        int rc = fd >= 0 ? 0 : 1;
        for (int i = 0; i < 50; ++i) rc |= seam_ioctl(fd, AXI_IOC_SEND_JOB, &job) != 0;
        rc |= seam_gpio_write(47, 1) != 0;
        seam_close(fd);
        // _exit ends the child without unwinding, so main's TempHwdir is not destroyed there and
        // the parent's board folder stays in place.
        _exit(rc);
    }
    // Meanwhile the parent changes the same state.
    Device axi(SEAM_DEV_AXI);
    AXI_JOB_S job;
    for (int i = 0; i < 50; ++i) ASSERT_EQ(seam_ioctl(axi.fd(), AXI_IOC_SEND_JOB, &job), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The child's exit status is 0 only when every one of its calls succeeded.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CJsonPtr s = model_status(hwdir());
    EXPECT_EQ(json_num(s.get(), "driver", "jobs"), jobsBefore + 100) << "no update lost between processes";
    EXPECT_EQ(json_num(s.get(), "gpio", "levels", "47"), 1);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TempHwdir hw;
    // The program stops with 1 when no folder or board could be made.
    if (hw.path().empty() || hwmodel::model_create(hw.path()) != 0) return 1;
    // BOARD_SIM is set before any test runs, so every seam call in this process, and in its forked
    // children, uses this board.
    setenv("BOARD_SIM", hw.path().c_str(), 1);
    g_hw = &hw;
    // hw lives until RUN_ALL_TESTS returns, and its folder is removed afterwards.
    return RUN_ALL_TESTS();
}
