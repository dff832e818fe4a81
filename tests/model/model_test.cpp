// The board model's backend face and its register, GPIO and board-description parts.
#include "hwdir_fixture.h"
#include "model_hw.h"
#include "model_netlink.h"
#include "model_regs.h"
#include "model_state.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <vector>

namespace {

using namespace hwmodel;

// The temporary stream writes the text and is closed at the end of the statement, so the file is
// complete before model_create reads it. A failure to open the file is not reported here.
void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
}

// model_create lays out the folder: a DAG image of 100663296 bytes (96 MiB) and a default
// board.json. The test checks that file directly before reading any status.
TEST(ModelCreate, CreatesHardwareFilesAndKeepsStateOnRecreate) {
    TempHwdir hw;
    ASSERT_EQ(model_create(hw.path()), 0);

    struct stat st {};
    ASSERT_EQ(stat((hw.path() + "/dagk.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 100663296);
    // stat counts st_blocks in 512-byte units, so this checks that under 1 MiB of the 96 MiB image
    // is allocated on disk.
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << "the DAG image is sparse";

    // The lambda is called at once and reads all of board.json into a string. That string is
    // parsed while the temporary still lives.
    CJsonPtr board(cJSON_Parse([&] {
        std::ifstream in(hw.path() + "/board.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }().c_str()));
    ASSERT_TRUE(board);
    EXPECT_EQ(json_num(board.get(), "temperature"), 45);
    EXPECT_EQ(json_num(board.get(), "retention_ms"), 2000);
    const cJSON* populated = json_at(board.get(), "populated");
    ASSERT_EQ(cJSON_GetArraySize(populated), 48);
    for (const cJSON* chip = populated->child; chip != nullptr; chip = chip->next) EXPECT_TRUE(cJSON_IsTrue(chip));

    EXPECT_EQ(model_record_event(hw.path(), "reboot"), 0);
    EXPECT_EQ(model_record_event(hw.path(), "reboot"), 0);
    EXPECT_EQ(model_record_event(hw.path(), "flash_unlock"), 0);
    // An event name the model does not record returns -1.
    EXPECT_EQ(model_record_event(hw.path(), "poweroff"), -1);
    // A second model_create on a folder that already holds a state keeps it, so the events
    // recorded above survive.
    ASSERT_EQ(model_create(hw.path()), 0);
    CJsonPtr status = model_status(hw.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(json_num(status.get(), "events", "reboot"), 2);
    EXPECT_EQ(json_num(status.get(), "events", "flash_unlock"), 1);
    EXPECT_EQ(json_num(status.get(), "temperature"), 45);
}

// The description's values reach the status. Chip 5 is left out, the one-element faults array is
// reported as a count of 1, and populated comes back as 0 and 1 rather than booleans.
TEST(ModelCreate, ReadsTheBoardDescription) {
    TempHwdir hw;
    std::string populated;
    // Builds 48 comma-separated entries with index 5 set to false, and no comma before the first
    // entry.
    for (int i = 0; i < 48; ++i) populated += std::string(i == 0 ? "" : ",") + (i == 5 ? "false" : "true");
    write_text(hw.path() + "/board.json",
               "{\"populated\":[" + populated +
                   "],\"temperature\":61,\"chip_hash_rate\":777,\"retention_ms\":250,\"faults\":[{}]}");
    ASSERT_EQ(model_create(hw.path()), 0);
    CJsonPtr status = model_status(hw.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(json_num(status.get(), "temperature"), 61);
    EXPECT_EQ(json_num(status.get(), "board", "chip_hash_rate"), 777);
    EXPECT_EQ(json_num(status.get(), "board", "retention_ms"), 250);
    EXPECT_EQ(json_num(status.get(), "board", "faults"), 1);
    const cJSON* chips = json_at(status.get(), "board", "populated");
    ASSERT_EQ(cJSON_GetArraySize(chips), 48);
    EXPECT_EQ(cJSON_GetArrayItem(chips, 5)->valueint, 0);
    EXPECT_EQ(cJSON_GetArrayItem(chips, 4)->valueint, 1);
}

TEST(ModelCreate, RefusesBadInputAndReplacesForeignState) {
    // Each text breaks one rule of the description: it is not JSON, or not an object, or the
    // temperature is out of range, a string or not whole. The rest give a populated list of 2
    // entries instead of 48, faults that are not a list, or a zero retention.
    const std::vector<std::string> badBoards = {
        "not json", "[1,2]", "{\"temperature\":200}", "{\"temperature\":\"hot\"}", "{\"temperature\":45.5}",
        "{\"populated\":[true,false]}", "{\"faults\":3}", "{\"retention_ms\":0}",
    };
    // A fresh folder per case, so a state.bin left by an earlier case cannot hide a failure. A
    // refused description must leave no state behind.
    for (const std::string& text : badBoards) {
        TempHwdir hw;
        write_text(hw.path() + "/board.json", text);
        EXPECT_EQ(model_create(hw.path()), -1) << text;
        EXPECT_NE(access((hw.path() + "/state.bin").c_str(), F_OK), 0) << text;
    }
    TempHwdir hw;
    // A folder that does not exist is refused.
    EXPECT_EQ(model_create(hw.path() + "/missing"), -1);
    std::string out;
    EXPECT_EQ(model_status_json(hw.path(), out), -1) << "no state yet";

    // A state.bin the model did not write is not read as a board. model_create then replaces it
    // with a readable one.
    write_text(hw.path() + "/state.bin", "an older layout");
    EXPECT_EQ(model_status_json(hw.path(), out), -1);
    ASSERT_EQ(model_create(hw.path()), 0);
    EXPECT_EQ(model_status_json(hw.path(), out), 0);
}

// SetUp creates the board and maps its state, and m_pstState points into that mapping. m_hw is
// declared first, so it is destroyed last and the folder is removed only after m_map is gone.
class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(model_create(m_hw.path()), 0);
        ASSERT_EQ(m_map.open(m_hw.path()), 0);
        m_pstState = m_map.state();
    }
    TempHwdir m_hw;
    ModelMap m_map;
    ModelState* m_pstState = nullptr;
};

using RegisterFile = ModelFixture;

TEST_F(RegisterFile, ReadsBackWhatWasWritten) {
    struct Case {
        uint32_t offset;
        uint32_t value;
    };
    const Case cases[] = {
        {0x000, 0x2},         // channel 0 QSPI_CTRL
        {0x128, 16},          // channel 1 QSPI_CLK_DIV
        {0xB1C, 0xDEADBEEF},  // channel 11 QSPI_TXDATA
        {0xC40, 0x1234},      // broadcast block QSPI_DAG_LEN
        {0xF10, 4000000},     // DAG_ITEM_NUM
        {0xFFC, 7},           // last word of the window
    };
    // The direct model_reg_* and model_gpio_write calls in these tests are made while holding
    // ModelLock on the state.
    ModelLock lock(m_pstState);
    // All writes come before any read, so a case that overwrote another case's register would fail
    // its read.
    for (const Case& c : cases) model_reg_write(m_pstState, c.offset, c.value);
    for (const Case& c : cases) EXPECT_EQ(model_reg_read(m_pstState, c.offset), c.value) << std::hex << c.offset;
    EXPECT_EQ(model_reg_read(m_pstState, 0x004), 0u);
    // 0x100 is channel 1's first word, one 0x100 block past channel 0, so the write to 0x000 must
    // not appear there.
    EXPECT_EQ(model_reg_read(m_pstState, 0x100), 0u) << "channel blocks are separate";
}

TEST_F(RegisterFile, FanFollowsPwmHighTimeAndGlobalEnable) {
    struct Case {
        uint32_t highTime;
        uint32_t duty;
    };
    // Duty is the high time divided by 25, rounded down and capped at 100. For example, 2499 gives
    // 99, while 2500 and 9000 give 100.
    const Case cases[] = {{0, 0}, {25, 1}, {1250, 50}, {2499, 99}, {2500, 100}, {9000, 100}};
    {
        ModelLock lock(m_pstState);
        for (const Case& c : cases) {
            model_reg_write(m_pstState, AXI_REG_PWM_H_TIME, c.highTime);
            EXPECT_EQ(m_pstState->u32FanDuty, c.duty) << c.highTime;
            EXPECT_EQ(model_reg_read(m_pstState, AXI_REG_PWM_STATUS), c.highTime);
        }
        // The status register follows the high time, so this write leaves it at 9000 from the last
        // case.
        model_reg_write(m_pstState, AXI_REG_PWM_STATUS, 1);  // read-only
        EXPECT_EQ(model_reg_read(m_pstState, AXI_REG_PWM_STATUS), 9000u);

        // Only the FAN_EN bit of the global control word decides the fan; QSPI_RUN alone turns it
        // off.
        model_reg_write(m_pstState, AXI_REG_GLOBAL_CTRL, GLOBAL_CTRL_QSPI_RUN | GLOBAL_CTRL_FAN_EN);
        EXPECT_EQ(m_pstState->u32FanEnabled, 1u);
        model_reg_write(m_pstState, AXI_REG_GLOBAL_CTRL, GLOBAL_CTRL_QSPI_RUN);
        EXPECT_EQ(m_pstState->u32FanEnabled, 0u);
        model_reg_write(m_pstState, AXI_REG_GLOBAL_CTRL, GLOBAL_CTRL_FAN_EN);
        // With the fan enabled, a high time of 1875 gives 1875 / 25 = 75 percent, which the status
        // checks below.
        model_reg_write(m_pstState, AXI_REG_PWM_H_TIME, 1875);
    }
    CJsonPtr status = model_status(m_hw.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(json_num(status.get(), "fan", "enabled"), 1);
    EXPECT_EQ(json_num(status.get(), "fan", "duty"), 75);
    EXPECT_EQ(json_num(status.get(), "registers", "0xF34"), 1875);
    // 0xF00 holds the last global control word, FAN_EN alone, which the test expects to read as 4.
    EXPECT_EQ(json_num(status.get(), "registers", "0xF00"), 4);
    // 0xF38 reads back the high time, yet the status is expected to leave it out.
    EXPECT_EQ(json_at(status.get(), "registers", "0xF38"), nullptr) << "only nonzero registers are listed";
}

// 0xF02 is unaligned, 0x1000 is one past the last word 0xFFC, and 0xFFFFFFFC is far outside. Each
// of the three writes and three reads is counted, giving 6.
TEST_F(RegisterFile, BadOffsetsAreCountedNotStored) {
    ModelLock lock(m_pstState);
    for (uint32_t offset : {0xF02u, 0x1000u, 0xFFFFFFFCu}) {
        model_reg_write(m_pstState, offset, 0xFFFFFFFF);
        EXPECT_EQ(model_reg_read(m_pstState, offset), 0u) << std::hex << offset;
    }
    EXPECT_EQ(m_pstState->u32BadRegAccesses, 6u);
    // The write to 0xF02 is not rounded down to 0xF00.
    EXPECT_EQ(model_reg_read(m_pstState, 0xF00), 0u) << "an unaligned write does not land in a neighbour";
}

using Gpio = ModelFixture;

TEST_F(Gpio, LogsLevelChangesInOrder) {
    struct Write {
        int pin;
        int level;
        int rc;
    };
    // A repeated level 1 on pin 13 is accepted but logs no change. A first write to pin 36 is
    // logged even at level 0. Pin 64, pin -1 and level 2 are refused with -1.
    const Write writes[] = {{13, 1, 0}, {13, 1, 0}, {13, 0, 0}, {15, 1, 0}, {36, 0, 0},
                            {64, 1, -1}, {-1, 0, -1}, {9, 2, -1}};
    {
        ModelLock lock(m_pstState);
        for (const Write& w : writes) EXPECT_EQ(model_gpio_write(m_pstState, w.pin, w.level), w.rc) << w.pin;
    }
    CJsonPtr status = model_status(m_hw.path());
    ASSERT_TRUE(status);
    const cJSON* changes = json_at(status.get(), "gpio", "changes");
    const int expected[][2] = {{13, 1}, {13, 0}, {15, 1}, {36, 0}};
    ASSERT_EQ(cJSON_GetArraySize(changes), 4);
    // Entries carry seq numbers from 1 in write order and a model time in ms that never goes
    // backwards.
    double lastMs = 0;
    for (int i = 0; i < 4; ++i) {
        const cJSON* c = cJSON_GetArrayItem(changes, i);
        EXPECT_EQ(json_num(c, "seq"), i + 1);
        EXPECT_EQ(json_num(c, "pin"), expected[i][0]);
        EXPECT_EQ(json_num(c, "level"), expected[i][1]);
        EXPECT_GE(json_num(c, "ms"), lastMs);
        lastMs = json_num(c, "ms");
    }
    EXPECT_EQ(json_num(status.get(), "gpio", "levels", "13"), 0);
    EXPECT_EQ(json_num(status.get(), "gpio", "levels", "15"), 1);
    EXPECT_EQ(json_num(status.get(), "gpio", "levels", "36"), 0);
    // Only pins that accepted a write appear under levels.
    EXPECT_EQ(json_at(status.get(), "gpio", "levels", "9"), nullptr) << "a refused write drives nothing";
}

TEST_F(Gpio, RingKeepsTheLastChanges) {
    {
        ModelLock lock(m_pstState);
        // Each of these 300 alternating writes to pin 13 counts as a change. The ring keeps only
        // the last MODEL_GPIO_LOG of them, oldest first.
        for (int i = 0; i < 300; ++i) ASSERT_EQ(model_gpio_write(m_pstState, 13, i % 2 == 0 ? 1 : 0), 0);
    }
    CJsonPtr status = model_status(m_hw.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(json_num(status.get(), "gpio", "change_count"), 300);
    const cJSON* changes = json_at(status.get(), "gpio", "changes");
    ASSERT_EQ(cJSON_GetArraySize(changes), MODEL_GPIO_LOG);
    EXPECT_EQ(json_num(cJSON_GetArrayItem(changes, 0), "seq"), 300 - MODEL_GPIO_LOG + 1);
    // The oldest kept entry is write number 300 - MODEL_GPIO_LOG, counting from 0, and
    // even-numbered writes drive 1.
    EXPECT_EQ(json_num(cJSON_GetArrayItem(changes, 0), "level"), (300 - MODEL_GPIO_LOG) % 2 == 0 ? 1 : 0);
    EXPECT_EQ(json_num(cJSON_GetArrayItem(changes, MODEL_GPIO_LOG - 1), "seq"), 300);
}

}  // namespace

// A board folder whose path is longer than a socket address still gets its button and
// result messages: the ctl command runs on the host with the board's full path.
TEST(ModelNetlink, LongFolderPathIsReachable) {
    TempHwdir hw;
    // The 100-character name pushes the path past what a sockaddr_un path can hold.
    const std::string dir = hw.path() + "/" + std::string(100, 'd');
    ASSERT_TRUE(std::filesystem::create_directories(dir));
    sockaddr_un addr{};
    UniqueFd dirFd;
    // The helper fills an address and a folder descriptor for protocol 26, port 101. Binding that
    // address creates nl26-101.sock inside the long folder, as the next check shows.
    ASSERT_EQ(hwmodel::model_netlink_addr(dir, 26, 101, addr, dirFd), 0);
    UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_TRUE(std::filesystem::exists(dir + "/nl26-101.sock"));

    constexpr char kEdge[] = "setip falling edge";
    // model_netlink_send takes the same long folder path; sizeof - 1 leaves out the closing NUL.
    ASSERT_EQ(hwmodel::model_netlink_send(dir, 26, 101, kEdge, sizeof(kEdge) - 1), 0);
    char buf[64] = {};
    // MSG_DONTWAIT makes a missing message fail at once instead of blocking. The datagram is a
    // 16-byte header plus 18 payload bytes, 34 bytes in all.
    ASSERT_EQ(::recv(sock.get(), buf, sizeof(buf), MSG_DONTWAIT), static_cast<ssize_t>(16 + sizeof(kEdge) - 1));
    EXPECT_EQ(std::string(buf + 16, sizeof(kEdge) - 1), kEdge);
}
