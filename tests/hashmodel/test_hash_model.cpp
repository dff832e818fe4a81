// The chips' hashing in the board model, driven through the driver requests the daemon
// uses: the nonce split, jobs in every unit, results that an independent light
// evaluation of Ethash confirms, results kept in the unit registers with interrupts off,
// the remap tables deciding whether a bad array spoils the hashes, the units' limits, the
// chip's clock and DRAM controller, DRAM left unrefreshed, jobs to chips without their
// dataset, chip faults, and the interrupt-failure report of `boardsim ctl`.
#include "chip_setup.h"
#include "hwdir_fixture.h"
#include "model_clock.h"

#include "axi_driver.h"
#include "ethash.h"
#include "model_chip.h"
#include "model_dag.h"
#include "model_driver.h"
#include "model_dram.h"
#include "model_hash.h"
#include "model_hw.h"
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
        build_light_cache(c.data(), items, seed.data(), nullptr);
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

// A load of an epoch's dataset: items per array, the units' limits (0: the ones the daemon
// writes, the dataset's items and the items per array) and the items generated (0: the
// epoch's).
struct Load {
    int epoch = EPOCH;
    uint32_t perArray = PER_ARRAY;
    uint32_t indexLimit = 0;
    uint32_t memLimit = 0;
    uint32_t items = 0;
};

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

    void write_chip(int qspi, int cs, uint32_t addr, uint32_t value) {
        ModelLock lock(s());
        model_chip_write(s(), chip_index(qspi, cs), addr, value);
    }

    // The daemon's bring-up of chip (qspi, cs), with the steps given.
    void bring_up(int qspi, int cs, chipsetup::BringUp steps = {}) {
        chipsetup::chip_bring_up([&](uint32_t addr, uint32_t value) { write_chip(qspi, cs, addr, value); }, steps);
    }

    // What a finished load of an epoch's dataset leaves in a chip: the dataset laid out
    // by its chip-level table, and every unit's limits.
    void load_dataset(int qspi, int cs, Load load = {}) {
        const auto items = load.items != 0 ? load.items
                                           : static_cast<uint32_t>(ethash_calculate_full_dataset_num_items(load.epoch));
        ChipDag d;
        d.u32Held = 1;
        d.s32Epoch = load.epoch;
        d.s32SeedEpoch = load.epoch;
        d.u32Matches = 1;
        d.u32Items = items;
        d.u32CacheItems = static_cast<uint32_t>(ethash_calculate_light_cache_num_items(load.epoch));
        d.u32PerArray = load.perArray;
        {
            ModelLock lock(s());
            model_dag_deliver(s(), chip_index(qspi, cs), d);
        }
        for (uint32_t pe = 0; pe < CHIP_PES; ++pe)
            for (uint32_t u = 0; u < CHIP_UNITS; ++u) {
                const uint32_t base = 0x60023000 + pe * 0x1000000 + u * 0x1000;
                write_chip(qspi, cs, base + 0x50, load.indexLimit != 0 ? load.indexLimit : items);
                write_chip(qspi, cs, base + 0x54, load.memLimit != 0 ? load.memLimit : load.perArray);
            }
    }

    // A chip brought up and loaded as the daemon leaves it.
    void ready_chip(int qspi, int cs, Load load = {}) {
        bring_up(qspi, cs);
        load_dataset(qspi, cs, load);
    }

    // The daemon's remap tables for the failed arrays (ascending): entry k is failed[k] - k
    // in every unit's table and, unless unitsOnly, in the chip-level table the load goes
    // through.
    void remap(int qspi, int cs, const std::vector<uint32_t>& failed, bool unitsOnly = false) {
        for (uint32_t pe = 0; pe < CHIP_PES; ++pe)
            for (uint32_t u = 0; u < CHIP_UNITS; ++u) {
                const uint32_t base = 0x60023000 + pe * 0x1000000 + u * 0x1000;
                for (size_t k = 0; k < failed.size(); ++k)
                    write_chip(qspi, cs, base + 0x100 + 4 * static_cast<uint32_t>(k), failed[k] - static_cast<uint32_t>(k));
                write_chip(qspi, cs, base + 0x04, 2);
            }
        if (unitsOnly) return;
        for (size_t k = 0; k < failed.size(); ++k)
            write_chip(qspi, cs, 0x6D000008 + 4 * static_cast<uint32_t>(k), failed[k] - static_cast<uint32_t>(k));
        write_chip(qspi, cs, 0x6D000004, 1);
    }

    void fault(int qspi, int cs, const char* spec) { ASSERT_EQ(model_set_chip_fault(m_hw.path(), qspi, cs, spec), 0); }

    // BOARD_INFO with these chips working.
    void declare(const std::vector<std::pair<int, int>>& chips) {
        AXI_BOARD_INFO_S info;
        info.s32BoardVer = 1;
        info.s32QspiUsed = AXI_QSPI_NUM;
        info.s32CsUsed = AXI_CS_NUM;
        for (const auto& [q, c] : chips) info.aau8ChipOk[q][c] = 1;
        ASSERT_EQ(ioctl(AXI_IOC_BOARD_INFO, &info), 0);
    }

    // BOARD_INFO with these chips working, SEND_NONCE, interrupts on or off, SEND_JOB.
    void start_jobs(const std::vector<std::pair<int, int>>& chips, const Bytes32& boundary, bool interrupts) {
        declare(chips);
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
    ready_chip(0, 0);
    ready_chip(5, 3);
    ready_chip(7, 1);  // has the dataset but is not declared working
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
    ready_chip(2, 1);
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

// A bad array spoils the hashes that read it unless the remap tables skip it: chip (1, 0)
// has its tables written before the load, chip (1, 1) with the same bad arrays has not.
TEST_F(HashModel, BadArrayNeedsTheRemapTables) {
    for (int cs : {0, 1}) fault(1, cs, R"({"bad": [2, 40]})");
    remap(1, 0, {2, 40});
    ready_chip(1, 0);
    ready_chip(1, 1);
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
// The model's clock is held, so the period is the model's and not the machine's pace.
TEST_F(HashModel, FloodingAndSilentChips) {
    for (int cs : {0, 1, 2}) ready_chip(4, cs);
    fault(4, 0, R"({"flood": true})");
    fault(4, 1, R"({"silent": true})");
    listen();
    start_jobs({{4, 0}, {4, 1}, {4, 2}}, Bytes32{}, true);
    const modelclock::Hold held;
    step(2 * UNITS);
    auto msgs = messages();
    EXPECT_EQ(msgs.size(), static_cast<size_t>(UNITS));  // each flooding unit once: the period has not passed
    for (const auto& m : msgs) EXPECT_EQ(m.s32QspiCs, 0);
    modelclock::advance(HASH_FLOOD_MS - 1);
    step(2 * UNITS);
    EXPECT_TRUE(messages().empty()) << "a unit reported again within its flood period";
    modelclock::advance(1);
    step(2 * UNITS);
    msgs = messages();
    EXPECT_EQ(msgs.size(), static_cast<size_t>(UNITS)) << "each flooding unit once more after the period";
    for (const auto& m : msgs) EXPECT_EQ(m.s32QspiCs, 0);
    const CJsonPtr st = model_status(m_hw.path());
    EXPECT_EQ(json_num(cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(4, 1)), "hashes"), 0.0);
}

// A chip whose interrupt line fails: every result it raises with interrupts on reaches
// veko as an interrupt-failure message naming the chip, never as a result.
TEST_F(HashModel, AFailingInterruptLineIsReportedInPlaceOfEachResult) {
    ready_chip(4, 3);
    fault(4, 3, R"({"irq_fail": true})");
    listen();
    start_jobs({{4, 3}}, boundary_with(0xFF), true);
    ASSERT_EQ(step(UNITS), UNITS);
    const auto msgs = messages();
    ASSERT_EQ(msgs.size(), static_cast<size_t>(UNITS));
    for (const auto& m : msgs) {
        EXPECT_EQ(m.u8Type, AXI_MSG_IRQ_FAIL);
        EXPECT_EQ(m.s32QspiId, 4);
        EXPECT_EQ(m.s32QspiCs, 3);
        EXPECT_EQ(m.u64Nonce, 0u);
    }
    const CJsonPtr st = model_status(m_hw.path());
    EXPECT_EQ(json_num(json_at(st.get(), "driver"), "nl_results"), 0.0);
}

// No job, or jobs before the nonce split, keep every chip idle.
TEST_F(HashModel, NoWorkBeforeJobAndSplit) {
    ready_chip(0, 0);
    EXPECT_EQ(step(4), 0);
    send_job(boundary_with(0xFF));  // no chip declared working yet
    EXPECT_EQ(step(4), 0);
}

// A unit reads the dataset as the load laid it out: its index limit is the dataset size
// of every lookup, its memory limit must be the load's items per array (no more than an
// array holds), and its remap table must send each array where the chip-level table sent
// the load. One chip per case; every hash is a result, which the light evaluation
// confirms for all of a chip's units or for none.
TEST_F(HashModel, UnitsReadOnlyTheDatasetTheLoadLaidOut) {
    const auto n = static_cast<uint32_t>(ethash_calculate_full_dataset_num_items(EPOCH));
    const auto previous = static_cast<uint32_t>(ethash_calculate_full_dataset_num_items(EPOCH - 1));
    struct Case {
        const char* name;
        Load load;
        bool badArrays;      // arrays 2 and 40 bad and listed in the remap tables
        bool unitsOnlyRemap;  // the chip-level table left unwritten
        bool valid;
    };
    const Case cases[] = {
        {"limits as the daemon writes them", {}, false, false, true},
        {"index limit one short", {EPOCH, PER_ARRAY, n - 1, 0, 0}, false, false, false},
        {"index limit one past the dataset", {EPOCH, PER_ARRAY, n + 1, 0, 0}, false, false, false},
        {"index limit of the previous epoch", {EPOCH, PER_ARRAY, previous, 0, 0}, false, false, false},
        {"dataset sized one epoch too small", {EPOCH, PER_ARRAY, previous, 0, previous}, false, false, false},
        {"memory limit below the items per array", {EPOCH, PER_ARRAY, 0, PER_ARRAY - 1, 0}, false, false, false},
        {"memory limit above the items per array", {EPOCH, 30000, 0, 30001, 0}, false, false, false},
        {"more items per array than an array holds", {EPOCH, PER_ARRAY + 1, 0, 0, 0}, false, false, false},
        {"both tables skip the bad arrays", {}, true, false, true},
        {"only the units' tables skip the bad arrays", {}, true, true, false},
    };
    std::vector<std::pair<int, int>> chips;
    for (const Case& c : cases) {
        const int k = static_cast<int>(chips.size());
        if (c.badArrays) {
            fault(k / AXI_CS_NUM, k % AXI_CS_NUM, R"({"bad": [2, 40]})");
            remap(k / AXI_CS_NUM, k % AXI_CS_NUM, {2, 40}, c.unitsOnlyRemap);
        }
        ready_chip(k / AXI_CS_NUM, k % AXI_CS_NUM, c.load);
        chips.emplace_back(k / AXI_CS_NUM, k % AXI_CS_NUM);
    }
    listen();
    const Bytes32 boundary = boundary_with(0xFF);
    start_jobs(chips, boundary, true);
    const int hashes = UNITS * static_cast<int>(chips.size());
    ASSERT_EQ(step(hashes), hashes);
    std::vector<int> results(chips.size());
    std::vector<int> good(chips.size());
    for (const auto& m : messages()) {
        const auto k = static_cast<size_t>(m.s32QspiId * AXI_CS_NUM + m.s32QspiCs);
        ASSERT_LT(k, chips.size());
        ++results[k];
        good[k] += valid(m, boundary) ? 1 : 0;
    }
    for (size_t k = 0; k < chips.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(results[k], UNITS);
        EXPECT_EQ(good[k], cases[k].valid ? UNITS : 0);
    }
}

// A chip hashes only with its PLL locked and its output enabled and its DRAM controller
// started; with refresh off (as the daemon has it while the chips hash) it still does,
// correctly. A PLL switched in mid-job stops it.
TEST_F(HashModel, ChipHashesOnlyClockedWithItsControllerStarted) {
    struct Case {
        const char* name;
        chipsetup::BringUp steps;
        const char* readiness;
        bool hashes;
    };
    const Case cases[] = {
        {"brought up", {}, "ready", true},
        {"divider without the update pulse", {false, true, true, true}, "pll unlocked", false},
        {"output left disabled", {true, false, true, true}, "output disabled", false},
        {"controller not started", {true, true, true, false}, "controller stopped", false},
        {"refresh off", {true, true, false, true}, "refresh off", true},
    };
    std::vector<std::pair<int, int>> chips;
    for (const Case& c : cases) {
        const int q = 6;
        const int cs = static_cast<int>(chips.size());
        const int qspi = q + cs / AXI_CS_NUM;
        bring_up(qspi, cs % AXI_CS_NUM, c.steps);
        load_dataset(qspi, cs % AXI_CS_NUM);
        chips.emplace_back(qspi, cs % AXI_CS_NUM);
    }
    listen();
    const Bytes32 boundary = boundary_with(0xFF);
    start_jobs(chips, boundary, true);
    EXPECT_EQ(step(4 * UNITS), 4 * UNITS);
    std::vector<int> results(chips.size());
    for (const auto& m : messages()) {
        for (size_t k = 0; k < chips.size(); ++k)
            if (chips[k] == std::make_pair(static_cast<int>(m.s32QspiId), static_cast<int>(m.s32QspiCs))) ++results[k];
        EXPECT_TRUE(valid(m, boundary));
    }
    const CJsonPtr st = model_status(m_hw.path());
    for (size_t k = 0; k < chips.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const cJSON* chip = cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(chips[k].first, chips[k].second));
        const cJSON* readiness = json_at(chip, "readiness");
        ASSERT_TRUE(cJSON_IsString(readiness));
        EXPECT_STREQ(readiness->valuestring, cases[k].readiness);
        EXPECT_EQ(json_num(chip, "hashing"), cases[k].hashes ? 1 : 0);
        EXPECT_EQ(json_num(chip, "hashes"), cases[k].hashes ? 2 * UNITS : 0);
        EXPECT_EQ(results[k], cases[k].hashes ? 2 * UNITS : 0);
    }

    write_chip(chips[0].first, chips[0].second, chipsetup::PLL_UPDATE, 1);
    step(UNITS);
    for (const auto& m : messages()) EXPECT_NE(std::make_pair(static_cast<int>(m.s32QspiId), static_cast<int>(m.s32QspiCs)), chips[0]);
}

// DRAM is kept by its refresh, or by the chip's own reads while it hashes. A chip that
// stops hashing with refresh off loses its data after the retention time: frames read
// back corrupted, and the dataset it still holds (marks and all) gives wrong hashes when
// it is given jobs again.
TEST_F(HashModel, IdleDramWithoutRefreshDecays) {
    {
        ModelLock lock(s());
        s()->stBoard.u32RetentionMs = 2;
    }
    struct Case {
        const char* name;
        bool refreshOff;
        bool stop;            // ABORT_CHIP
        bool refreshBackOn;   // before the stop, as the daemon does
        bool decays;
    };
    const Case cases[] = {
        {"refresh on, chip stopped", false, true, false, false},
        {"refresh off while hashing", true, false, false, false},
        {"refresh off, chip stopped", true, true, false, true},
        {"refresh back on before the stop", true, true, true, false},
    };
    std::vector<std::pair<int, int>> chips;
    for (int cs = 0; cs < 4; ++cs) {
        ready_chip(10, cs);
        chips.emplace_back(10, cs);
    }
    const Bytes32 boundary = boundary_with(0xFF);
    start_jobs(chips, boundary, true);
    std::array<uint32_t, 32> frame{};
    for (size_t w = 0; w < frame.size(); ++w) frame[w] = 0x1000u * static_cast<uint32_t>(w) + 7;
    for (size_t k = 0; k < chips.size(); ++k) {
        const auto [qspi, cs] = chips[k];
        if (cases[k].refreshOff)
            chipsetup::chip_refresh([&](uint32_t a, uint32_t v) { write_chip(qspi, cs, a, v); }, chipsetup::REFRESH_OFF);
        ModelLock lock(s());
        model_chip_frame_write(s(), chip_index(qspi, cs), 300u << 22, frame.data(), 32);
    }
    for (size_t k = 0; k < chips.size(); ++k) {
        const auto [qspi, cs] = chips[k];
        if (cases[k].refreshBackOn)
            chipsetup::chip_refresh([&](uint32_t a, uint32_t v) { write_chip(qspi, cs, a, v); }, chipsetup::REFRESH_ON);
        AXI_ABORT_CHIP_S stop{qspi, cs};
        if (cases[k].stop) {
            ASSERT_EQ(ioctl(AXI_IOC_ABORT_CHIP, &stop), 0);
        }
    }
    ::usleep(50000);  // many retention times

    const CJsonPtr st = model_status(m_hw.path());
    for (size_t k = 0; k < chips.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        const int chip = chip_index(chips[k].first, chips[k].second);
        const cJSON* c = cJSON_GetArrayItem(json_at(st.get(), "chips"), chip);
        EXPECT_EQ(json_num(c, "dag", "held"), 1);
        EXPECT_EQ(json_num(c, "marks"), 0);
        const double used = (ethash_calculate_full_dataset_num_items(EPOCH) + PER_ARRAY - 1) / PER_ARRAY;
        EXPECT_EQ(json_num(c, "dag", "decayed_arrays"), cases[k].decays ? used : 0);
        ModelLock lock(s());
        model_chip_frame_read(s(), chip, 300u << 22, 32);
        std::array<uint32_t, 32> back{};
        for (uint32_t& w : back) w = model_chip_read(s(), chip, 0x6F000000);
        EXPECT_EQ(back == frame, !cases[k].decays);
    }

    listen();
    start_jobs(chips, boundary, true);
    ASSERT_EQ(step(4 * UNITS), 4 * UNITS);
    std::array<int, 4> good{};
    for (const auto& m : messages()) good[static_cast<size_t>(m.s32QspiCs)] += valid(m, boundary) ? 1 : 0;
    for (size_t k = 0; k < chips.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        EXPECT_EQ(good[k], cases[k].decays ? 0 : UNITS);
    }
}

// A job reaches every chip the driver hands jobs to; one that holds no dataset, or another
// epoch's than the light cache the logic saw at the last flush, is counted, per chip and
// in the driver. A slave reset takes the dataset but not the driver's list.
TEST_F(HashModel, JobsToChipsWithoutTheirDatasetAreCounted) {
    {
        ModelLock lock(s());
        s()->stDagFlushed.u32Valid = 1;
        s()->stDagFlushed.s32Epoch = EPOCH;
    }
    struct Case {
        int cs;
        int epoch;  // -1: no dataset
        bool declared;
        double withoutDag;
        double otherEpoch;
    };
    const Case cases[] = {{0, EPOCH, true, 0, 0}, {1, -1, true, 2, 0}, {2, EPOCH - 1, true, 0, 2}, {3, -1, false, 0, 0}};
    std::vector<std::pair<int, int>> declared;
    for (const Case& c : cases) {
        bring_up(8, c.cs);
        if (c.epoch >= 0) load_dataset(8, c.cs, Load{c.epoch});
        if (c.declared) declared.emplace_back(8, c.cs);
    }
    declare(declared);
    send_job(boundary_with(0x10));
    send_job(boundary_with(0x10));
    CJsonPtr st = model_status(m_hw.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cs);
        const cJSON* chip = cJSON_GetArrayItem(json_at(st.get(), "chips"), chip_index(8, c.cs));
        EXPECT_EQ(json_num(chip, "jobs_without_dag"), c.withoutDag);
        EXPECT_EQ(json_num(chip, "jobs_other_epoch"), c.otherEpoch);
    }
    EXPECT_EQ(json_num(st.get(), "driver", "jobs_without_dag"), 2);
    EXPECT_EQ(json_num(st.get(), "driver", "jobs_other_epoch"), 2);

    {
        ModelLock lock(s());
        for (int level : {1, 0, 1}) model_gpio_write(s(), GPIO_CHIP_RESET_FIRST + 8, level);
    }
    send_job(boundary_with(0x10));
    st = model_status(m_hw.path());
    EXPECT_EQ(json_num(st.get(), "driver", "jobs_without_dag"), 5);
    EXPECT_EQ(json_num(st.get(), "driver", "jobs_other_epoch"), 2);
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
