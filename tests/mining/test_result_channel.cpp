// Job dispatch and the result channel in-process on a simulated board: the job request, the
// difficulty, message checks, the rate ring, and the refusal of chips outside the board.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chip_setup.h"
#include "devseam.h"
#include "model.h"
#include "model_state.h"
#include "owners.h"
#include "test_support.h"
#include "veko.h"
#include "veko_cfg.h"
#include "veko_compute.h"
#include "veko_netlink.h"
#include "veko_qspi.h"
#include "veko_server.h"
#include "veko_timer.h"
#include "veko_web.h"
#include "veko_webcfg.h"

// The test program's wall clock: the real one moved by g_wallStep seconds. These
// definitions stand in for the C library's in this program, so the daemon's code linked into
// it sees the wall clock step while the monotonic clock runs on.
std::atomic<long> g_wallStep{0};

extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
    const long rc = syscall(SYS_clock_gettime, clock, ts);
    if (rc == 0 && clock == CLOCK_REALTIME) ts->tv_sec += g_wallStep.load();
    return static_cast<int>(rc);
}

extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) noexcept {
    timespec ts{};
    const int rc = clock_gettime(CLOCK_REALTIME, &ts);
    if (rc == 0) {  // tv is never null (the C library declares it so)
        tv->tv_sec = ts.tv_sec;
        tv->tv_usec = ts.tv_nsec / 1000;
    }
    return rc;
}

extern "C" time_t time(time_t* out) noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (out != nullptr) *out = ts.tv_sec;
    return ts.tv_sec;
}

namespace {

CJsonPtr board_status() {
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) return nullptr;
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

const cJSON* driver_item(const cJSON* root, const char* name) {
    return cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(root, "driver"), name);
}

int driver_number(const char* name) {
    CJsonPtr root = board_status();
    const cJSON* n = driver_item(root.get(), name);
    return cJSON_IsNumber(n) ? n->valueint : -1;
}

void fill(uint8_t* bytes, uint8_t first) {
    for (size_t i = 0; i < VEKO_HASH_LEN; ++i) bytes[i] = static_cast<uint8_t>(first + i);
}

class JobTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (g_stAxiPriv.s32AxiFd < 0) g_stAxiPriv.s32AxiFd = seam_open(SEAM_DEV_AXI, O_RDWR);
        ASSERT_GE(g_stAxiPriv.s32AxiFd, 0);
        g_solutionAccount = SOLUTION_ACCOUNT_S{};
        std::memset(g_au8LastBoundary, 0, sizeof(g_au8LastBoundary));
        g_stWorkPack = WORK_PACK_S{};
        g_stOldWorkPack = WORK_PACK_S{};
        g_s32lFirstSendJobTime = 0;
    }
    // A package whose boundary is a single 1 in byte zeroBytes: 2^(8 * (31 - zeroBytes)).
    void set_boundary(int zeroBytes) {
        std::memset(g_stWorkPack.au8Target, 0, VEKO_HASH_LEN);
        g_stWorkPack.au8Target[zeroBytes] = 0x01;
        std::string text = "0x";
        for (int i = 0; i < 32; ++i) text += i == zeroBytes ? "01" : "00";
        std::snprintf(g_stServerShare.as8ShareTarget, sizeof(g_stServerShare.as8ShareTarget), "%s", text.c_str());
    }
};

TEST_F(JobTest, AJobReachesTheDriverWithItsDifficultyOnceAndAZeroHeaderSendsNothing) {
    const int jobs = driver_number("jobs");
    set_boundary(4);  // boundary 2^216: difficulty floor((2^256 - 1) / 2^216) = 2^40 - 1
    axi_compute_send_job(&g_stWorkPack);  // no header yet
    EXPECT_EQ(driver_number("jobs"), jobs);
    EXPECT_EQ(g_solutionAccount.u64GetWorks, 0u);
    EXPECT_EQ(g_solutionAccount.difficultVal, 0u);

    fill(g_stWorkPack.au8Header, 0x10);
    fill(g_stWorkPack.au8Seed, 0x40);
    axi_compute_send_job(&g_stWorkPack);
    EXPECT_EQ(driver_number("jobs"), jobs + 1);
    EXPECT_EQ(g_solutionAccount.u64GetWorks, 1u);
    EXPECT_EQ(g_solutionAccount.difficultVal, 0xFFFFFFFFFFull);
    EXPECT_NE(g_s32lFirstSendJobTime, 0);
    EXPECT_EQ(std::memcmp(&g_stOldWorkPack, &g_stWorkPack, sizeof(WORK_PACK_S)), 0);
    {
        // The record carries header then boundary byte for byte.
        CJsonPtr root = board_status();
        const cJSON* last = driver_item(root.get(), "last_job");
        const cJSON* header = cJSON_GetObjectItemCaseSensitive(last, "header");
        const cJSON* boundary = cJSON_GetObjectItemCaseSensitive(last, "boundary");
        ASSERT_EQ(cJSON_GetArraySize(header), 8);
        uint32_t w0 = 0;
        uint32_t b1 = 0;
        std::memcpy(&w0, g_stWorkPack.au8Header, 4);
        std::memcpy(&b1, g_stWorkPack.au8Target + 4, 4);
        EXPECT_EQ(static_cast<uint32_t>(cJSON_GetArrayItem(header, 0)->valuedouble), w0);
        EXPECT_EQ(static_cast<uint32_t>(cJSON_GetArrayItem(boundary, 1)->valuedouble), b1);
    }

    // The same boundary again: the difficulty is not recomputed.
    const long first = g_s32lFirstSendJobTime;
    g_solutionAccount.difficultVal = 7;
    g_stWorkPack.au8Header[0] ^= 0xFF;
    axi_compute_send_job(&g_stWorkPack);
    EXPECT_EQ(g_solutionAccount.difficultVal, 7u);
    EXPECT_EQ(g_solutionAccount.u64GetWorks, 2u);
    EXPECT_EQ(g_s32lFirstSendJobTime, first);

    set_boundary(8);  // 2^184: difficulty 2^72 - 1, clamped to 2^64 - 1
    axi_compute_send_job(&g_stWorkPack);
    EXPECT_EQ(g_solutionAccount.difficultVal, UINT64_MAX);
}

TEST_F(JobTest, ARefusedJobChangesNoCounterAndKeepsThePreviousPackage) {
    set_boundary(4);
    fill(g_stWorkPack.au8Header, 0x10);
    axi_compute_send_job(&g_stWorkPack);
    const WORK_PACK_S sent = g_stOldWorkPack;
    const int fd = g_stAxiPriv.s32AxiFd;
    g_stAxiPriv.s32AxiFd = -1;
    g_stWorkPack.au8Header[3] ^= 0x5A;
    axi_compute_send_job(&g_stWorkPack);
    g_stAxiPriv.s32AxiFd = fd;
    EXPECT_EQ(g_solutionAccount.u64GetWorks, 1u);
    EXPECT_EQ(std::memcmp(&g_stOldWorkPack, &sent, sizeof(WORK_PACK_S)), 0);
}

TEST_F(JobTest, TheJobTimerSendsTheCurrentPackageUntilStopped) {
    set_boundary(4);
    fill(g_stWorkPack.au8Header, 0x30);
    ASSERT_EQ(veko_compute_create_submit_job_timer(), 0);
    const int jobs = driver_number("jobs");
    ASSERT_EQ(veko_compute_modify_submit_job_timer(1), 0);
    EXPECT_TRUE(wait_for([&] { return driver_number("jobs") >= jobs + 2; }, std::chrono::seconds(5)))
        << "the timer does not repeat";
    ASSERT_EQ(veko_compute_stop_submit_job_timer(), 0);
    usleep(200000);
    const int stopped = driver_number("jobs");
    sleep(2);
    EXPECT_EQ(driver_number("jobs"), stopped);
    EXPECT_EQ(std::memcmp(g_stOldWorkPack.au8Header, g_stWorkPack.au8Header, VEKO_HASH_LEN), 0);
}

int chip_aborts(int qspi, int cs) {
    CJsonPtr root = board_status();
    const cJSON* row = cJSON_GetArrayItem(driver_item(root.get(), "abort_chips"), qspi);
    const cJSON* n = cJSON_GetArrayItem(row, cs);
    return cJSON_IsNumber(n) ? n->valueint : -1;
}

// Results the model has put into the slots of chip (5, 1) so far.
int chip_results() {
    CJsonPtr root = board_status();
    const cJSON* chip = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root.get(), "chips"), 5 * AXI_CS_NUM + 1);
    const cJSON* n = cJSON_GetObjectItemCaseSensitive(chip, "results");
    return cJSON_IsNumber(n) ? n->valueint : -1;
}

// Poll passes over a board where only chip (5, 1) works and it floods results: the model's
// engine (a thread of this process) fills a slot of every unit every 50 ms of its own pace,
// and each pass is made once the chip has put a new result into a slot since the last one.
class PollTest : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        const char* hw = std::getenv("BOARD_SIM");
        ASSERT_NE(hw, nullptr);
        ASSERT_EQ(hwmodel::model_set_chip_fault(hw, 5, 1, "{\"flood\":true}"), 0);
        int refused = 0;  // clocked with its DRAM controller started, as a bring-up leaves it
        chipsetup::chip_bring_up([&](uint32_t addr, uint32_t value) {
            refused += chipsetup::xfer_write(g_stAxiPriv.s32AxiFd, 5, 1, addr, value) ? 0 : 1;
        });
        ASSERT_EQ(refused, 0);
        {
            // Marked as holding a dataset: a flooding chip reports without hashing.
            hwmodel::ModelMap map;
            ASSERT_EQ(map.open(hw), 0);
            hwmodel::ModelLock lock(map.state());
            map.state()->astChips[5 * AXI_CS_NUM + 1].stDag.u32Held = 1;
        }
        AXI_PRIV_S& priv = g_stAxiPriv;
        priv.s32QspiNum = priv.s32QspiUsed = AXI_QSPI_NUM;
        priv.s32CsNum = priv.s32CsUsed = AXI_CS_NUM;
        std::memset(priv.aaau32FailArray, 0, sizeof(priv.aaau32FailArray));
        priv.aaau32FailArray[5][1][0] = 1;
        std::memset(g_u32failchip, 0, sizeof(g_u32failchip));
        veko_compute_clear_answered();
        set_boundary(4);
        fill(g_stWorkPack.au8Header, 0x20);
    }
    // The chip takes jobs again (as after a DAG load) and gets the current job.
    void give_jobs() {
        AXI_BOARD_INFO_S info;
        info.s32QspiUsed = AXI_QSPI_NUM;
        info.s32CsUsed = AXI_CS_NUM;
        info.aau8ChipOk[5][1] = 1;
        ASSERT_EQ(seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_BOARD_INFO, &info), 0);
        AXI_SEND_NONCE_S nonce;
        ASSERT_EQ(seam_ioctl(g_stAxiPriv.s32AxiFd, AXI_IOC_SEND_NONCE, &nonce), 0);
        axi_compute_send_job(&g_stWorkPack);
        results_ = chip_results();
    }
    // A result put into a slot after results_ was read is still waiting for the next pass.
    bool wait_for_report() {
        const int seen = results_;
        return wait_for([&] { return chip_results() > seen; }, std::chrono::seconds(20));
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(wait_for_report()) << "the flooding chip reported nothing before pass " << i;
            veko_compute_poll_pass(&st_);
            results_ = chip_results();
        }
    }
    VEKO_POLL_STATE_S st_;
    int results_ = 0;
};

TEST_F(PollTest, AChipReportingInFivePassesIsStoppedAndASecondStopWithin179SecondsGivesItUp) {
    std::array<int, 2> pool{};  // the pool connection: a socket pair, the pool's end read and dropped
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pool.data()), 0);
    const UniqueFd client(pool[0]);
    const UniqueFd server(pool[1]);
    std::thread drain([fd = server.get()] {
        std::array<char, 4096> buf{};
        while (recv(fd, buf.data(), buf.size(), 0) > 0) {
        }
    });
    g_s32ServerFd = client.get();
    const int32_t credited = g_stAxiPriv.aas32AsicStatus[5][1];
    give_jobs();
    const int before = chip_aborts(5, 1);
    passes(4);
    EXPECT_EQ(chip_aborts(5, 1), before) << "stopped before the fifth pass";
    passes(1);
    EXPECT_EQ(chip_aborts(5, 1), before + 1);
    EXPECT_EQ(g_u32failchip[5][1], 0u) << "a first stop gives nothing up";
    EXPECT_EQ(g_aas32ChipAnswered[5][1], 1);
    // The pool's answer to the latest share polled is credited to the chip.
    const std::string answer = "{\"id\":" + std::to_string(g_s32Id - 1) + ",\"result\":true}";
    veko_server_process_line(answer.data(), answer.size());
    EXPECT_EQ(g_stAxiPriv.aas32AsicStatus[5][1], credited + 1);
    EXPECT_EQ(g_solutionAccount.astBoard[1].s32Accept, 1);
    g_s32ServerFd = -1;  // the rest is submitted to no pool
    shutdown(client.get(), SHUT_RDWR);
    drain.join();

    // Stopped again 180 s after the first stop: stopped, not given up.
    st_.alLastAbort[5 * AXI_CS_NUM + 1] -= 180;
    give_jobs();
    passes(5);
    EXPECT_EQ(chip_aborts(5, 1), before + 2);
    EXPECT_EQ(g_u32failchip[5][1], 0u);

    // Again at once: given up, and polling skips it from then on (its slots fill up and stay
    // full, so its results stop growing).
    give_jobs();
    passes(5);
    EXPECT_EQ(chip_aborts(5, 1), before + 3);
    EXPECT_EQ(g_u32failchip[5][1], 1u);
    give_jobs();
    g_aas32ChipAnswered[5][1] = 0;
    ASSERT_TRUE(wait_for_report());
    for (int i = 0; i < 6; ++i) veko_compute_poll_pass(&st_);
    EXPECT_EQ(g_aas32ChipAnswered[5][1], 0) << "a given-up chip was polled";
    EXPECT_EQ(chip_aborts(5, 1), before + 3);
}

// The stop interval is measured on the monotonic clock: a step of the wall clock between two
// stops neither hides a quick second stop nor makes a late one look quick.
TEST_F(PollTest, AWallClockStepBetweenTwoStopsChangesNothing) {
    give_jobs();
    const int before = chip_aborts(5, 1);
    passes(5);
    ASSERT_EQ(chip_aborts(5, 1), before + 1);

    // One hour forward, then the chip is stopped again at once: given up all the same.
    g_wallStep = 3600;
    give_jobs();
    passes(5);
    EXPECT_EQ(chip_aborts(5, 1), before + 2);
    EXPECT_EQ(g_u32failchip[5][1], 1u) << "the step hid a quick second stop";

    // 180 s after that stop by the daemon's own clock, the wall clock two hours back: a late
    // second stop, not given up.
    g_u32failchip[5][1] = 0;
    st_.alLastAbort[5 * AXI_CS_NUM + 1] -= 180;
    g_wallStep = -3600;
    give_jobs();
    passes(5);
    EXPECT_EQ(chip_aborts(5, 1), before + 3);
    EXPECT_EQ(g_u32failchip[5][1], 0u) << "the step made a late stop look quick";
    g_wallStep = 0;
}

TEST_F(PollTest, EventBitsZeroAndOneAreClearedWithoutReadingAResult) {
    constexpr size_t kEventWord = (VEKO_COMPUTE_EVENT - QSPI_UNIT_BASE) / 4;  // in the model's unit page
    const char* hw = std::getenv("BOARD_SIM");
    ASSERT_EQ(hwmodel::model_set_chip_fault(hw, 5, 1, "{}"), 0);
    std::memcpy(g_stOldWorkPack.au8Header, g_stWorkPack.au8Header, VEKO_HASH_LEN);
    hwmodel::ModelMap map;
    ASSERT_EQ(map.open(hw), 0);
    auto& chip = map.state()->astChips[5 * AXI_CS_NUM + 1];
    {
        hwmodel::ModelLock lock(map.state());
        for (auto& pe : chip.aaau32Unit) {
            for (auto& unit : pe) unit[kEventWord] = 0;  // no result waiting
        }
        chip.aaau32Unit[3][2][kEventWord] = 0x3;
        chip.aaau32Unit[11][0][kEventWord] = 0x1;
    }
    veko_compute_poll_pass(&st_);
    EXPECT_EQ(chip.aaau32Unit[3][2][kEventWord], 0u);
    EXPECT_EQ(chip.aaau32Unit[11][0][kEventWord], 0u);
    EXPECT_EQ(g_aas32ChipAnswered[5][1], 0) << "a result was taken from an event that is no result";
    EXPECT_EQ(st_.s32Count, 0);
}

// A datagram as the driver sends it: header length field, then the payload.
std::vector<uint8_t> datagram(uint32_t lenField, size_t payload, uint8_t fillByte = 0xAB) {
    std::vector<uint8_t> out(16 + payload, fillByte);
    std::memcpy(out.data(), &lenField, 4);
    return out;
}

TEST(NetlinkParse, MalformedMessagesAreDroppedAndAtMost88BytesAreKept) {
    struct Case {
        const char* what;
        std::vector<uint8_t> buf;
        size_t received;
        int expect;
    };
    const std::vector<Case> cases = {
        {"shorter than the header", datagram(16, 0), 15, -1},
        {"length field below the header", datagram(8, 88), 104, -1},
        {"length field beyond the bytes received", datagram(200, 88), 104, -1},
        {"full result", datagram(104, 88), 104, 88},
        {"header only", datagram(16, 0), 16, 0},
        {"longer payload: the first 88 bytes", datagram(16 + 200, 200), 216, 200},
    };
    for (const Case& c : cases) {
        AXI_ANSWER_MSG_S msg;
        msg.s32QspiId = 77;
        EXPECT_EQ(axi_netlink_parse_message(c.buf.data(), c.received, &msg), c.expect) << c.what;
        if (c.expect < 0) {
            EXPECT_EQ(msg.s32QspiId, 77) << c.what << ": the record was touched";
        } else if (c.expect == 0) {
            EXPECT_EQ(msg.s32QspiId, 0) << c.what;
        } else {
            EXPECT_EQ(msg.au8Header[31], 0xAB) << c.what;
        }
    }
}

TEST(NetlinkRate, TenResultsWithinFourSecondsAreTooManyAndAZeroSlotEightSkipsTheCheck) {
    struct Case {
        const char* what;
        std::vector<long> times;
        int expectLast;
    };
    const std::vector<Case> cases = {
        {"ten results over 4 s", {100, 100, 101, 101, 102, 102, 103, 103, 103, 104}, 1},
        {"nine results: the ring is not full", {100, 101, 101, 101, 101, 101, 101, 101, 101}, 0},
        {"ten results over 5 s pass", {100, 101, 101, 102, 102, 103, 103, 104, 104, 105}, 0},
        {"slot 8 written with 0 skips", {100, 101, 101, 101, 101, 101, 101, 101, 101, 101}, 0},
        {"slot 8 non-zero again: checked", {100, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101, 101,
                                            101, 101, 101, 101, 101, 102},
         1},
    };
    for (const Case& c : cases) {
        NETLINK_RATE_S rate;
        int last = -1;
        for (size_t i = 0; i < c.times.size(); ++i) {
            last = axi_netlink_rate_update(&rate, c.times[i]);
            if (i + 1 < c.times.size() && c.expectLast == 1) {
                EXPECT_EQ(last, 0) << c.what << " at " << i;
            }
        }
        EXPECT_EQ(last, c.expectLast) << c.what;
    }
}

class ResultTest : public JobTest {
protected:
    void SetUp() override {
        JobTest::SetUp();
        veko_compute_clear_answered();
        unlink(VEKO_PERSIST_FILE);
    }
    static int answered() {
        int n = 0;
        for (auto& row : g_aas32ChipAnswered)
            for (int32_t v : row) n += v;
        return n;
    }
};

TEST_F(ResultTest, ResultsOfChipsOutsideTheBoardAndOtherTypesAreDropped) {
    struct Case {
        uint8_t type;
        int qspi;
        int cs;
    };
    for (const Case c : {Case{0, 12, 0}, Case{0, -1, 0}, Case{0, 0, 4}, Case{0, 3, -1}, Case{0, 1000000, 2},
                         Case{1, 3, 1}, Case{7, 3, 1}}) {
        AXI_ANSWER_MSG_S msg;
        msg.u8Type = c.type;
        msg.s32QspiId = c.qspi;
        msg.s32QspiCs = c.cs;
        EXPECT_EQ(axi_netlink_process_message(&msg, 88), -1) << int(c.type) << " " << c.qspi << "," << c.cs;
    }
    EXPECT_EQ(answered(), 0);
    for (const BOARD_ACCOUNT_S& b : g_solutionAccount.astBoard) {
        EXPECT_EQ(b.s32Answered, 0);
    }

    AXI_ANSWER_MSG_S msg;
    msg.s32QspiId = 5;
    msg.s32QspiCs = 3;
    EXPECT_EQ(axi_netlink_process_message(&msg, 40), -1) << "a truncated result";
    EXPECT_EQ(axi_netlink_process_message(&msg, 88), 0);
    EXPECT_EQ(g_aas32ChipAnswered[5][3], 1);
    EXPECT_EQ(answered(), 1);
    EXPECT_EQ(g_solutionAccount.astBoard[1].s32Answered, 1);
    EXPECT_EQ(g_solutionAccount.astBoard[0].s32Answered, 0);
}

TEST_F(ResultTest, InterruptFailureOfAChipOutsideTheBoardOrOfNoChipIsRefusedWithoutEffect) {
    const int aborts = driver_number("abort_count");
    CJsonPtr before = board_status();
    const int setInts = cJSON_GetObjectItemCaseSensitive(driver_item(before.get(), "set_int"), "count")->valueint;
    for (auto [qspi, cs] : {std::pair{3, 5}, std::pair{12, 0}, std::pair{-1, 2}, std::pair{0, -1}}) {
        EXPECT_EQ(axi_netlink_save_irq_fail(qspi, cs, 1), -2) << qspi << "," << cs;
        AXI_ANSWER_MSG_S msg;
        msg.u8Type = AXI_MSG_IRQ_FAIL;
        msg.s32QspiId = qspi;
        msg.s32QspiCs = cs;
        EXPECT_EQ(axi_netlink_process_message(&msg, 88), -1);
    }
    // Too short to name a chip: the parser leaves the missing words 0, which is chip (0, 0).
    for (int len : {1, 8, 11}) {
        AXI_ANSWER_MSG_S msg{};
        msg.u8Type = AXI_MSG_IRQ_FAIL;
        EXPECT_EQ(axi_netlink_process_message(&msg, len), -1) << len;
    }
    EXPECT_EQ(driver_number("abort_count"), aborts);
    CJsonPtr after = board_status();
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(driver_item(after.get(), "set_int"), "count")->valueint, setInts);
    EXPECT_EQ(access(VEKO_PERSIST_FILE, F_OK), -1);
}

// The interrupt-failure record read back: each "irq<channel>-<cs>" member with an abort
// count marks its chip (cs 4: the channel's four), anything else marks nothing, and the
// bad-array file reader keeps the marked chips out of service.
TEST(InterruptFailureRecord, MarksTheChipsItNamesAndTheVmcReaderKeepsThemOut) {
    using Marks = std::vector<std::pair<int, int>>;
    struct Case {
        const char* name;
        const char* text;  // nullptr: no file
        Marks marked;
    };
    const Case cases[] = {
        {"no file", nullptr, {}},
        {"not JSON", "{\"irq3-1\": {\"abort\": 1}", {}},
        {"a chip and a channel",
         R"({"irq3-1": {"abort": 2}, "irq7-4": {"abort": 1}, "irq5-2": {"abort": 0}, "irq12-0": {"abort": 1},
             "irq2-5": {"abort": 1}, "irq-1-0": {"abort": 1}, "irq01-1": {"abort": 1}, "irq4-0x": {"abort": 1},
             "irq4-0": {"abort": "1"}, "irq4-1": 5, "irq4-2": {}, "note": {"abort": 3}})",
         {{3, 1}, {7, 0}, {7, 1}, {7, 2}, {7, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(VEKO_PERSIST_FILE);
        if (c.text != nullptr) write_file(VEKO_PERSIST_FILE, c.text);
        g_stAxiPriv.aas32IrqFail[0][0] = 1;  // a mark from before goes
        EXPECT_EQ(axi_netlink_read_irq_fail(), 0);
        Marks marked;
        for (int qspi = 0; qspi < AXI_QSPI_NUM; ++qspi)
            for (int cs = 0; cs < AXI_CS_NUM; ++cs)
                if (g_stAxiPriv.aas32IrqFail[qspi][cs] != 0) marked.emplace_back(qspi, cs);
        EXPECT_EQ(marked, c.marked);
    }
    write_file(VEKO_VMC_FILE, "3,0,\n3,1,\n7,2,5,\n8,0,\n");
    ASSERT_EQ(veko_cfg_read_vmc_file(), 0);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[3][0][0], QSPI_NO_FAIL_ARRAY);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[3][1][0], 0u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[7][2][0], 0u);
    EXPECT_EQ(g_stAxiPriv.aaau32FailArray[8][0][0], QSPI_NO_FAIL_ARRAY);
    unlink(VEKO_VMC_FILE);
    unlink(VEKO_PERSIST_FILE);
    axi_netlink_read_irq_fail();
    std::memset(g_stAxiPriv.aaau32FailArray, 0, sizeof(g_stAxiPriv.aaau32FailArray));
}

// The result-rate check runs on the monotonic clock. Ten results of one chip, nine at once
// and the tenth in the next second of that clock, are a flood however far the wall clock
// steps forward between them: the chip is stopped and the daemon ends (in a child here),
// the stop recorded in seconds since boot.
TEST_F(ResultTest, AFloodIsStoppedWhateverTheWallClockDoes) {
    EXPECT_EXIT(
        {
            AXI_ANSWER_MSG_S msg;
            msg.s32QspiId = 6;
            msg.s32QspiCs = 2;
            for (int i = 0; i < 9; ++i) {
                axi_netlink_process_message(&msg, 88);
                g_wallStep += 60;
            }
            const long second = veko_timer_uptime_seconds();
            while (veko_timer_uptime_seconds() == second) usleep(10'000);
            axi_netlink_process_message(&msg, 88);
            std::fprintf(stderr, "the flood was not stopped\n");
            std::fflush(stderr);
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "");
    CJsonPtr rec(cJSON_Parse(read_file(VEKO_ABORT_FILE).c_str()));
    ASSERT_TRUE(rec) << "no abort record";
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(rec.get(), "qspi")->valueint, 6);
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(rec.get(), "cs")->valueint, 2);
    const long age = veko_timer_uptime_seconds() - cJSON_GetObjectItemCaseSensitive(rec.get(), "time")->valueint;
    EXPECT_TRUE(age >= 0 && age <= 30) << "the stop's time is not in seconds since boot: " << age;
    unlink(VEKO_ABORT_FILE);
}

// Ten results of one chip spread over more than four seconds are no flood, even when the
// wall clock steps an hour back before the last one. (In a child: a stop would end the
// process with status 0.)
TEST_F(ResultTest, AWallClockStepBackIsNoFlood) {
    unlink(VEKO_ABORT_FILE);
    EXPECT_EXIT(
        {
            AXI_ANSWER_MSG_S msg;
            msg.s32QspiId = 6;
            msg.s32QspiCs = 3;
            const long start = veko_timer_uptime_seconds();
            for (int i = 0; i < 10; ++i) {
                // The nine intervals add up to five seconds or more of the daemon's clock.
                if (i == 9) {
                    while (veko_timer_uptime_seconds() < start + 5) usleep(50'000);
                    g_wallStep = -3600;
                } else if (i > 0) {
                    usleep(600'000);
                }
                if (axi_netlink_process_message(&msg, 88) != 0) _exit(4);
            }
            _exit(7);
        },
        ::testing::ExitedWithCode(7), "");
    EXPECT_EQ(access(VEKO_ABORT_FILE, F_OK), -1) << "the chip was stopped";
}

// Only the kernel (port 0) speaks on the result channel: a process sending from a port of its
// own, bound or given by the kernel, is not heard. The driver's messages are told apart by a
// mark in the payload (the board's chips may report results meanwhile).
TEST(NetlinkSender, MessagesNotFromTheDriverAreDropped) {
    const char* hw = std::getenv("BOARD_SIM");
    ASSERT_NE(hw, nullptr);
    g_s32NetlinkFd = axi_netlink_create_socket();
    ASSERT_GE(g_s32NetlinkFd, 0);
    ASSERT_EQ(axi_netlink_bind(g_s32NetlinkFd), 0);
    constexpr int32_t FORGED = 0x0F06ED;
    constexpr int32_t DRIVER = 0x0D71E5;
    const int bound = seam_netlink_socket(NETLINK_AXI_RESULT);
    const int unbound = seam_netlink_socket(NETLINK_AXI_RESULT);
    ASSERT_EQ(seam_netlink_bind(bound, 4242, 0), 0);
    AXI_ANSWER_MSG_S msg;
    msg.s32QspiId = 5;
    msg.s32Pe = FORGED;
    for (int fd : {bound, unbound}) {
        ASSERT_EQ(axi_netlink_send_message(fd, &msg, sizeof(msg), NETLINK_AXI_RESULT_PORT, 0), 0);
    }
    msg.s32Pe = DRIVER;
    ASSERT_EQ(hwmodel::model_netlink_send(hw, NETLINK_AXI_RESULT, NETLINK_AXI_RESULT_PORT, &msg, sizeof(msg)), 0);
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        AXI_ANSWER_MSG_S got;
        int len = 0;
        const int rc = axi_netlink_recv_message(&got, &len);
        if (rc == -4) {
            ++dropped;
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_NE(got.s32Pe, FORGED) << "a message not from the driver was taken";
        if (got.s32Pe == DRIVER) {
            break;
        }
    }
    EXPECT_EQ(dropped, 2);
    seam_close(bound);
    seam_close(unbound);
    seam_close(g_s32NetlinkFd);
    g_s32NetlinkFd = -1;
}

// A receive that fails at once, again and again, is retried after a growing pause: the
// eighth failure comes after at least 10 + 20 + ... + 640 ms, not at once. (Last: the
// receive thread stays behind.)
TEST(NetlinkReceiveLoop, PersistentReceiveFailuresArePaused) {
    const std::string logPath = std::string("/tmp/log/") + program_invocation_short_name + ".log";
    ASSERT_EQ(axi_netlink_init(), 0);
    const size_t before = count_of(read_file(logPath), "recvmsg error!");
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(shutdown(g_s32NetlinkFd, SHUT_RD), 0);  // every receive now ends at once with nothing
    ASSERT_TRUE(wait_for([&] { return count_of(read_file(logPath), "recvmsg error!") >= before + 8; },
                         std::chrono::seconds(30)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1270));
}

}  // namespace
