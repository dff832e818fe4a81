// The chips' hashing in the board model, driven through the driver requests the daemon
// uses: the nonce split, jobs in every unit, results that an independent light
// evaluation of Ethash confirms, results kept in the unit registers with interrupts off,
// the remap tables deciding whether a bad array spoils the hashes, chip faults, and the
// interrupt-failure report of `boardsim ctl`.
#include "hwdir_fixture.h"

#include "axi_driver.h"
#include "ethash.h"
#include "model_chip.h"
#include "model_dag.h"
#include "model_driver.h"
#include "model_hash.h"
#include "model_netlink.h"
#include "model_state.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

using namespace hwmodel;

namespace {

constexpr int EPOCH = 1;
constexpr uint32_t PER_ARRAY = 131072;
constexpr int UNITS = CHIP_PES * CHIP_UNITS;

using Bytes32 = std::array<uint8_t, 32>;

// The light cache of the test epoch, built once for the whole test program.
const std::vector<uint8_t>& reference_cache() {
    static const std::vector<uint8_t> cache = [] {
        const int items = ethash_calculate_light_cache_num_items(EPOCH);
        std::vector<uint8_t> c(static_cast<size_t>(items) * ethash::light_cache::item_size);
        Bytes32 seed{};
        ethash_calculate_epoch_seed(EPOCH, seed.data());
        build_light_cache(c.data(), items, seed.data());
        return c;
    }();
    return cache;
}

// The mix digest and final hash a correct chip gives for (header, nonce).
void light_hash(const Bytes32& header, uint64_t nonce, Bytes32& mix, Bytes32& result) {
    ethash_light_hash(reference_cache().data(), ethash_calculate_light_cache_num_items(EPOCH),
                      ethash_calculate_full_dataset_num_items(EPOCH), header.data(), nonce, mix.data(),
                      result.data());
}

// A boundary whose first byte is first and the rest 0xFF: about first/256 of hashes meet it.
Bytes32 boundary_with(uint8_t first) {
    Bytes32 b{};
    b.fill(0xFF);
    b[0] = first;
    return b;
}

class HashModel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_hw.path().empty());
        ASSERT_EQ(model_create(m_hw.path()), 0);
        ASSERT_EQ(m_map.open(m_hw.path()), 0);
        for (int k = 0; k < 32; ++k) m_header[static_cast<size_t>(k)] = static_cast<uint8_t>(k * 7 + 1);
    }

    ModelState* s() { return m_map.state(); }

    int ioctl(unsigned long code, void* rec) {
        ModelLock lock(s());
        return model_axi_ioctl(s(), code, rec);
    }

    // Gives chip (qspi, cs) the test epoch's dataset as a finished load leaves it: all
    // items, PER_ARRAY per array, and every unit's limits.
    void load_dataset(int qspi, int cs) {
        ModelLock lock(s());
        ChipState& c = s()->astChips[static_cast<size_t>(chip_index(qspi, cs))];
        c.stDag.u32Held = 1;
        c.stDag.s32Epoch = EPOCH;
        c.stDag.s32SeedEpoch = EPOCH;
        c.stDag.u32Matches = 1;
        c.stDag.u32Items = static_cast<uint32_t>(ethash_calculate_full_dataset_num_items(EPOCH));
        c.stDag.u32CacheItems = static_cast<uint32_t>(ethash_calculate_light_cache_num_items(EPOCH));
        c.stDag.u32PerArray = PER_ARRAY;
        for (auto& pe : c.aaau32Unit)
            for (auto& unit : pe) {
                unit[UNIT_INDEX_LIMIT_WORD] = c.stDag.u32Items;
                unit[UNIT_MEM_LIMIT_WORD] = PER_ARRAY;
            }
    }

    // Every unit of the chip skips the failed arrays (ascending), as the daemon's bring-up
    // writes its tables: entry k is failed[k] - k.
    void remap_units(int qspi, int cs, const std::vector<uint32_t>& failed) {
        const int chip = chip_index(qspi, cs);
        ModelLock lock(s());
        for (uint32_t pe = 0; pe < CHIP_PES; ++pe)
            for (uint32_t u = 0; u < CHIP_UNITS; ++u) {
                const uint32_t base = 0x60023000 + pe * 0x1000000 + u * 0x1000;
                for (size_t k = 0; k < failed.size(); ++k)
                    model_chip_write(s(), chip, base + 0x100 + 4 * static_cast<uint32_t>(k),
                                     failed[k] - static_cast<uint32_t>(k));
                model_chip_write(s(), chip, base + 0x04, 2);
            }
    }

    void fault(int qspi, int cs, const char* spec) { ASSERT_EQ(model_set_chip_fault(m_hw.path(), qspi, cs, spec), 0); }

    // BOARD_INFO with these chips working, SEND_NONCE, interrupts on or off, SEND_JOB.
    void start_jobs(const std::vector<std::pair<int, int>>& chips, const Bytes32& boundary, bool interrupts) {
        AXI_BOARD_INFO_S info;
        info.s32BoardVer = 1;
        info.s32QspiUsed = AXI_QSPI_NUM;
        info.s32CsUsed = AXI_CS_NUM;
        for (const auto& [q, c] : chips) info.aau8ChipOk[q][c] = 1;
        ASSERT_EQ(ioctl(AXI_IOC_BOARD_INFO, &info), 0);
        AXI_SEND_NONCE_S nonce;
        ASSERT_EQ(ioctl(AXI_IOC_SEND_NONCE, &nonce), 0);
        AXI_SET_INT_S irq;
        irq.u8Enable = interrupts ? 1 : 0;
        ASSERT_EQ(ioctl(AXI_IOC_SET_INT, &irq), 0);
        send_job(boundary);
    }
    void send_job(const Bytes32& boundary) {
        AXI_JOB_S job;
        std::memcpy(job.au32Header, m_header.data(), 32);
        std::memcpy(job.au32Boundary, boundary.data(), 32);
        ASSERT_EQ(ioctl(AXI_IOC_SEND_JOB, &job), 0);
    }

    // Listens where the daemon's netlink socket would be bound.
    void listen() {
        sockaddr_un addr{};
        ASSERT_EQ(model_netlink_addr(m_hw.path(), NETLINK_AXI_RESULT, NETLINK_AXI_RESULT_PORT, addr, m_dir), 0);
        m_sock = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ASSERT_GE(m_sock.get(), 0);
        ASSERT_EQ(::bind(m_sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        timeval tv{0, 200000};
        ::setsockopt(m_sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    // The result messages queued at the socket (header checked, payloads returned); with
    // wait, the first one may take up to the receive timeout.
    std::vector<AXI_ANSWER_MSG_S> messages(bool wait = false) {
        std::vector<AXI_ANSWER_MSG_S> out;
        std::swap(out, m_pending);
        std::array<uint8_t, NETLINK_AXI_RECV_BUF> buf{};
        for (;;) {
            const ssize_t n = ::recv(m_sock.get(), buf.data(), buf.size(), wait && out.empty() ? 0 : MSG_DONTWAIT);
            if (n < 0) break;
            AXI_NL_HEADER_S hdr;
            EXPECT_EQ(static_cast<size_t>(n), sizeof(hdr) + sizeof(AXI_ANSWER_MSG_S));
            std::memcpy(&hdr, buf.data(), sizeof(hdr));
            EXPECT_EQ(hdr.u32Len, static_cast<uint32_t>(n));
            AXI_ANSWER_MSG_S msg;
            std::memcpy(&msg, buf.data() + sizeof(hdr), sizeof(msg));
            out.push_back(msg);
        }
        return out;
    }

    uint32_t unit_word(int qspi, int cs, int pe, int unit, uint32_t word) {
        ModelLock lock(s());
        return s()->astChips[static_cast<size_t>(chip_index(qspi, cs))]
            .aaau32Unit[static_cast<size_t>(pe)][static_cast<size_t>(unit)][word];
    }

    // Hashes count nonces one at a time, taking the messages off the socket as they come
    // (its queue is short, as a netlink socket's is).
    int step(int count) {
        int done = 0;
        for (int n = 0; n < count; ++n) {
            done += model_hash_step(m_hw.path(), s(), 1);
            if (m_sock) {
                auto got = messages();
                m_pending.insert(m_pending.end(), got.begin(), got.end());
            }
        }
        return done;
    }

    // True when the message is a correct hash of the job at or below the boundary.
    bool valid(const AXI_ANSWER_MSG_S& m, const Bytes32& boundary) {
        Bytes32 mix{};
        Bytes32 result{};
        light_hash(m_header, m.u64Nonce, mix, result);
        return std::memcmp(mix.data(), m.au8MixDigest, 32) == 0 &&
               std::memcmp(result.data(), boundary.data(), 32) <= 0;
    }

    TempHwdir m_hw;
    ModelMap m_map;
    UniqueFd m_dir;
    UniqueFd m_sock;
    Bytes32 m_header{};
    std::vector<AXI_ANSWER_MSG_S> m_pending;
};

// Interrupts on: every result of both working chips comes as one message to port 100 with
// the job's header, a nonce from the chip's share of the nonce space and the correct mix
// digest; the driver leaves no event bit behind. A chip without a dataset or not declared
// working gets no jobs.
TEST_F(HashModel, ResultsOverNetlinkAreValidEthash) {
    load_dataset(0, 0);
    load_dataset(5, 3);
    load_dataset(7, 1);  // has the dataset but is not declared working
    listen();
    const Bytes32 boundary = boundary_with(0x3F);  // one hash in four
    start_jobs({{0, 0}, {5, 3}, {9, 2}}, boundary, true);
    ASSERT_EQ(step(96), 96);
    const auto msgs = messages();
    ASSERT_GE(msgs.size(), 6u);
    const uint64_t chipSpan = UINT64_MAX / 3;
    std::array<int, 2> perChip{};
    for (const auto& m : msgs) {
        EXPECT_EQ(m.u8Type, AXI_MSG_NONCE);
        EXPECT_EQ(std::memcmp(m.au8Header, m_header.data(), 32), 0);
        EXPECT_TRUE(valid(m, boundary)) << "nonce " << m.u64Nonce;
        ASSERT_TRUE((m.s32QspiId == 0 && m.s32QspiCs == 0) || (m.s32QspiId == 5 && m.s32QspiCs == 3));
        const int k = m.s32QspiId == 0 ? 0 : 1;
        ++perChip[static_cast<size_t>(k)];
        EXPECT_GE(m.u64Nonce, static_cast<uint64_t>(k) * chipSpan);
        EXPECT_LT(m.u64Nonce, static_cast<uint64_t>(k + 1) * chipSpan);
        const int unit = (m.s32Pe / 2) % CHIP_UNITS;
        const int pe = m.s32Pe / 2 / CHIP_UNITS;
        ASSERT_LT(pe, CHIP_PES);
        EXPECT_EQ(unit_word(m.s32QspiId, m.s32QspiCs, pe, unit, UNIT_EVENT_WORD), 0u);
    }
    EXPECT_GT(perChip[0], 0);
    EXPECT_GT(perChip[1], 0);
    const CJsonPtr st = model_status(m_hw.path());
    EXPECT_EQ(json_num(st.get(), "driver", "nl_results"), static_cast<double>(msgs.size()));
    const cJSON* chips = json_at(st.get(), "chips");
    EXPECT_EQ(json_num(cJSON_GetArrayItem(chips, chip_index(0, 0)), "hashes"), 48.0);
    EXPECT_EQ(json_num(cJSON_GetArrayItem(chips, chip_index(7, 1)), "hashes"), 0.0);
    EXPECT_EQ(json_num(cJSON_GetArrayItem(chips, chip_index(9, 2)), "hashes"), 0.0);

    // An aborted chip stops; the other goes on.
    AXI_ABORT_CHIP_S abort{5, 3};
    ASSERT_EQ(ioctl(AXI_IOC_ABORT_CHIP, &abort), 0);
    ASSERT_EQ(step(8), 8);
    for (const auto& m : messages()) EXPECT_EQ(m.s32QspiId, 0);
}

// Interrupts off: results wait in the unit's two slots with their event bits, nothing is
// sent; a third result finds both slots full and is lost; clearing one bit (writing it 0,
// the others 1) frees that slot only; a new job clears the slots.
TEST_F(HashModel, ResultsWaitInRegistersForPolling) {
    load_dataset(2, 1);
    listen();
    const Bytes32 boundary = boundary_with(0xFF);  // every hash
    start_jobs({{2, 1}}, boundary, false);
    ASSERT_EQ(step(3 * UNITS), 3 * UNITS);  // three hashes per unit
    EXPECT_TRUE(messages().empty());
    const int chip = chip_index(2, 1);
    for (int pe : {0, 11})
        for (int unit : {0, 3}) {
            ASSERT_EQ(unit_word(2, 1, pe, unit, UNIT_EVENT_WORD), 0xCu);
            const uint32_t base = 0x60023000 + static_cast<uint32_t>(pe) * 0x1000000 + static_cast<uint32_t>(unit) * 0x1000;
            for (uint32_t slot = 0; slot < 2; ++slot) {
                AXI_ANSWER_MSG_S m;
                ModelLock lock(s());
                const uint64_t lo = model_chip_read(s(), chip, base + 0xC0 + slot * 8);
                const uint64_t hi = model_chip_read(s(), chip, base + 0xC4 + slot * 8);
                m.u64Nonce = lo | (hi << 32);
                for (uint32_t k = 0; k < 8; ++k) {
                    const uint32_t w = model_chip_read(s(), chip, base + 0x80 + slot * 32 + 4 * k);
                    std::memcpy(m.au8MixDigest + 4 * k, &w, 4);
                }
                const auto& page = s()->astChips[static_cast<size_t>(chip)].aaau32Unit[static_cast<size_t>(pe)][static_cast<size_t>(unit)];
                const uint64_t start = page[UNIT_START_WORD] | (static_cast<uint64_t>(page[UNIT_START_WORD + 1]) << 32);
                EXPECT_EQ(m.u64Nonce, start + slot);  // the third nonce was lost
                EXPECT_TRUE(valid(m, boundary));
            }
        }
    {
        ModelLock lock(s());
        model_chip_write(s(), chip, 0x60023000 + 0x0C, ~(1u << 2));
    }
    EXPECT_EQ(unit_word(2, 1, 0, 0, UNIT_EVENT_WORD), 0x8u);
    send_job(boundary);
    EXPECT_EQ(unit_word(2, 1, 0, 0, UNIT_EVENT_WORD), 0u);
}

// A bad array spoils the hashes that read it unless the units' remap tables skip it: chip
// (1, 0) has its tables written, chip (1, 1) with the same bad arrays has not.
TEST_F(HashModel, BadArrayNeedsTheRemapTables) {
    for (int cs : {0, 1}) {
        fault(1, cs, R"({"bad": [2, 40]})");
        load_dataset(1, cs);
    }
    remap_units(1, 0, {2, 40});
    listen();
    const Bytes32 boundary = boundary_with(0xFF);
    start_jobs({{1, 0}, {1, 1}}, boundary, true);
    ASSERT_EQ(step(2 * UNITS), 2 * UNITS);
    std::array<int, 2> results{};
    std::array<int, 2> good{};
    for (const auto& m : messages()) {
        ASSERT_EQ(m.s32QspiId, 1);
        ASSERT_TRUE(m.s32QspiCs == 0 || m.s32QspiCs == 1);
        ++results[static_cast<size_t>(m.s32QspiCs)];
        good[static_cast<size_t>(m.s32QspiCs)] += valid(m, boundary) ? 1 : 0;
    }
    EXPECT_EQ(results[0], UNITS);
    EXPECT_EQ(results[1], UNITS);
    EXPECT_EQ(good[0], UNITS);
    EXPECT_LT(good[1], UNITS / 2);
}

// A flooding chip reports results whatever the boundary, at most one per unit per flood
// period; a silent chip never does; a normal chip with a boundary of zero finds nothing.
TEST_F(HashModel, FloodingAndSilentChips) {
    for (int cs : {0, 1, 2}) load_dataset(4, cs);
    fault(4, 0, R"({"flood": true})");
    fault(4, 1, R"({"silent": true})");
    listen();
    start_jobs({{4, 0}, {4, 1}, {4, 2}}, Bytes32{}, true);
    step(2 * UNITS);
    auto msgs = messages();
    EXPECT_EQ(msgs.size(), static_cast<size_t>(UNITS));  // each flooding unit once: the period has not passed
    for (const auto& m : msgs) EXPECT_EQ(m.s32QspiCs, 0);
    ::usleep(static_cast<useconds_t>(HASH_FLOOD_MS * 1000 + 20000));
    step(UNITS);
    msgs = messages();
    EXPECT_GE(msgs.size(), 1u);
    for (const auto& m : msgs) EXPECT_EQ(m.s32QspiCs, 0);
    const CJsonPtr st = model_status(m_hw.path());
    EXPECT_EQ(json_num(cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(4, 1)), "hashes"), 0.0);
}

// No job, or jobs before the nonce split, keep every chip idle.
TEST_F(HashModel, NoWorkBeforeJobAndSplit) {
    load_dataset(0, 0);
    EXPECT_EQ(step(4), 0);
    send_job(boundary_with(0xFF));  // no chip declared working yet
    EXPECT_EQ(step(4), 0);
}

// `boardsim ctl DIR irq-fail Q CS` sends one type-2 message with the values as given
// (the daemon judges the range); anything but two whole numbers is refused.
TEST_F(HashModel, CtlReportsInterruptFailure) {
    const std::filesystem::path dir = std::filesystem::path(m_hw.path()).parent_path() / "ctl-board";
    std::filesystem::create_directories(dir);
    std::error_code ec;
    std::filesystem::remove(dir / "hw", ec);
    std::filesystem::create_directory_symlink(m_hw.path(), dir / "hw");
    listen();
    struct Case {
        const char* args;
        int rc;
        int qspi;
        int cs;
    };
    for (const Case& c : {Case{"3 4", 0, 3, 4}, Case{"12 0", 0, 12, 0}, Case{"0 5", 0, 0, 5}, Case{"-1 0", 2, 0, 0},
                          Case{"1 x", 2, 0, 0}, Case{"1", 2, 0, 0}}) {
        SCOPED_TRACE(c.args);
        const std::string cmd =
            std::string(BOARDSIM_BIN) + " ctl " + dir.string() + " irq-fail " + c.args + " 2>/dev/null";
        const int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.rc);
        const auto msgs = messages(c.rc == 0);
        if (c.rc != 0) {
            EXPECT_TRUE(msgs.empty());
            continue;
        }
        ASSERT_EQ(msgs.size(), 1u);
        EXPECT_EQ(msgs[0].u8Type, AXI_MSG_IRQ_FAIL);
        EXPECT_EQ(msgs[0].s32QspiId, c.qspi);
        EXPECT_EQ(msgs[0].s32QspiCs, c.cs);
    }
    std::filesystem::remove(dir / "hw", ec);
}

}  // namespace
