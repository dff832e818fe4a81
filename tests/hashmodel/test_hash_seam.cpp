// The hashing engine as the daemon meets it on a simulated board: the first SEND_JOB
// through /dev/axi starts it in this process, and results arrive at the netlink socket
// bound to port 100 within the board's hash budget.
#include "axi_driver.h"
#include "chip_setup.h"
#include "devseam.h"
#include "ethash.h"
#include "model_chip.h"
#include "model_dag.h"
#include "model_state.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace hwmodel;

namespace {

// The epoch that sizes both the dataset record handed to the chip and the host-side light cache
// used to check each answer, so changing it changes both sides together.
constexpr int EPOCH = 1;

TEST(HashSeam, SendJobStartsTheEngineAndResultsArrive) {
    const char* hwdir = std::getenv("BOARD_SIM");
    ASSERT_NE(hwdir, nullptr);
    ModelMap map;
    ASSERT_EQ(map.open(hwdir), 0);
    const int axi = seam_open(SEAM_DEV_AXI, O_RDWR);
    ASSERT_GE(axi, 0);
    // Chip (3, 2) brought up through driver transfers, then holding the epoch's dataset
    // and its limits as a finished load leaves them.
    int failed = 0;
    // Failed transfers are counted rather than asserted here, because an ASSERT inside a lambda
    // returns only from the lambda; the total is checked once after every write has been made.
    const auto write = [&](uint32_t addr, uint32_t value) {
        failed += chipsetup::xfer_write(axi, 3, 2, addr, value) ? 0 : 1;
    };
    chipsetup::chip_bring_up(write);
    const auto items = static_cast<uint32_t>(ethash_calculate_full_dataset_num_items(EPOCH));
    {
        // The record is delivered straight into the model's state, as a finished load would leave
        // it, so the test does not have to run a dataset load through the chip.
        ChipDag d;
        d.u32Held = 1;
        d.s32Epoch = d.s32SeedEpoch = EPOCH;
        d.u32Matches = 1;
        d.u32Items = items;
        d.u32CacheItems = static_cast<uint32_t>(ethash_calculate_light_cache_num_items(EPOCH));
        d.u32PerArray = CHIP_FRAMES_PER_ARRAY;
        // The lock is held only for the delivery; the block ends before any further driver
        // transfer is made.
        ModelLock lock(map.state());
        model_dag_deliver(map.state(), chip_index(3, 2), d);
    }
    // Every PE and unit gets the dataset item count and frames per array. The address steps
    // 0x1000000 per PE and 0x1000 per unit, so PE 1, unit 2 writes 0x60023050 + 0x1000000 + 0x2000
    // = 0x61025050.
    for (uint32_t pe = 0; pe < CHIP_PES; ++pe)
        for (uint32_t u = 0; u < CHIP_UNITS; ++u) {
            write(0x60023050 + pe * 0x1000000 + u * 0x1000, items);
            write(0x60023054 + pe * 0x1000000 + u * 0x1000, CHIP_FRAMES_PER_ARRAY);
        }
    ASSERT_EQ(failed, 0);
    // The result socket is opened and bound before any job is sent.
    const int nl = seam_netlink_socket(NETLINK_AXI_RESULT);
    ASSERT_GE(nl, 0);
    ASSERT_EQ(seam_netlink_bind(nl, NETLINK_AXI_RESULT_PORT, 0), 0);
    AXI_BOARD_INFO_S info;
    info.s32BoardVer = 1;
    info.aau8ChipOk[3][2] = 1;
    ASSERT_EQ(seam_ioctl(axi, AXI_IOC_BOARD_INFO, &info), 0);
    AXI_SEND_NONCE_S nonce;
    ASSERT_EQ(seam_ioctl(axi, AXI_IOC_SEND_NONCE, &nonce), 0);
    AXI_SET_INT_S irq;
    irq.u8Enable = 1;
    ASSERT_EQ(seam_ioctl(axi, AXI_IOC_SET_INT, &irq), 0);
    AXI_JOB_S job;
    std::array<uint8_t, 32> header{};
    for (size_t k = 0; k < header.size(); ++k) header[k] = static_cast<uint8_t>(0xC0 + k);
    std::array<uint8_t, 32> boundary{};
    boundary.fill(0xFF);
    // Every other byte is 0xFF, so a result passes when its first byte is at most 0x1F: 32 of 256
    // values, which is one hash in eight.
    boundary[0] = 0x1F;  // one hash in eight
    std::memcpy(job.au32Header, header.data(), 32);
    std::memcpy(job.au32Boundary, boundary.data(), 32);
    ASSERT_EQ(seam_ioctl(axi, AXI_IOC_SEND_JOB, &job), 0);

    // The light cache is rebuilt on the host so that every returned nonce can be checked
    // independently of the engine.
    std::vector<uint8_t> cache(static_cast<size_t>(ethash_calculate_light_cache_num_items(EPOCH)) *
                               ethash::light_cache::item_size);
    std::array<uint8_t, 32> seed{};
    ethash_calculate_epoch_seed(EPOCH, seed.data());
    build_light_cache(cache.data(), ethash_calculate_light_cache_num_items(EPOCH), seed.data(), nullptr);

    int valid = 0;
    // The loop stops after three checked answers or after 30 seconds, whichever comes first; the
    // final EXPECT reports how many arrived.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (valid < 3 && std::chrono::steady_clock::now() < until) {
        std::array<uint8_t, NETLINK_AXI_RECV_BUF> buf{};
        // A non-blocking receive. When nothing is waiting, poll with no descriptors serves as a 20
        // ms sleep before the next try.
        const ssize_t n = seam_netlink_recv(nl, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            ::poll(nullptr, 0, 20);
            continue;
        }
        // Each message must be exactly one netlink header followed by one answer; the answer is
        // copied out so that its fields are not read at an unaligned offset.
        ASSERT_EQ(static_cast<size_t>(n), sizeof(AXI_NL_HEADER_S) + sizeof(AXI_ANSWER_MSG_S));
        AXI_ANSWER_MSG_S m;
        std::memcpy(&m, buf.data() + sizeof(AXI_NL_HEADER_S), sizeof(m));
        // The answer must name the single chip that was set up and marked OK.
        EXPECT_EQ(m.s32QspiId, 3);
        EXPECT_EQ(m.s32QspiCs, 2);
        std::array<uint8_t, 32> mix{};
        std::array<uint8_t, 32> result{};
        // The hash is recomputed from the returned nonce: the mix must equal the reported one, and
        // memcmp, which compares bytes in order like a big-endian number, must put the result at
        // or below the boundary.
        ethash_light_hash(cache.data(), ethash_calculate_light_cache_num_items(EPOCH),
                          ethash_calculate_full_dataset_num_items(EPOCH), header.data(), m.u64Nonce, mix.data(),
                          result.data());
        EXPECT_EQ(std::memcmp(mix.data(), m.au8MixDigest, 32), 0);
        EXPECT_LE(std::memcmp(result.data(), boundary.data(), 32), 0);
        ++valid;
    }
    EXPECT_EQ(valid, 3);
    seam_close(axi);
    seam_close(nl);
}

}  // namespace
