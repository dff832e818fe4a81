// The DAG memory and generator as a program on the board reaches them: /dev/dagk mapped
// through the device seam, written with the epoch context and flushed; the generator
// driven through the mapped register window. The model must see the same memory the
// program wrote, and its status must show what each chip holds.
#include "axi_driver.h"
#include "axi_regs.h"
#include "chip_setup.h"
#include "devseam.h"
#include "ethash.h"
#include "model.h"
#include "owners.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

class Seam {
public:
    Seam() {
        axiFd = seam_open(SEAM_DEV_AXI, O_RDWR);
        dagFd = seam_open(SEAM_DEV_DAGK, O_RDWR);
        if (axiFd < 0 || dagFd < 0) return;
        void* a = seam_mmap(AXI_REG_WINDOW_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, axiFd, 0);
        void* d = seam_mmap(DAGK_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, dagFd, 0);
        regs = a != MAP_FAILED ? a : nullptr;
        area = d != MAP_FAILED ? static_cast<uint8_t*>(d) : nullptr;
    }
    ~Seam() {
        if (regs != nullptr) seam_munmap(regs, AXI_REG_WINDOW_SIZE);
        if (area != nullptr) seam_munmap(area, DAGK_AREA_SIZE);
        if (axiFd >= 0) seam_close(axiFd);
        if (dagFd >= 0) seam_close(dagFd);
    }
    Seam(const Seam&) = delete;
    Seam& operator=(const Seam&) = delete;

    void write(uint32_t off, uint32_t v) { seam_reg_write(regs, off, v); }
    uint32_t read(uint32_t off) { return seam_reg_read(regs, off); }

    int axiFd = -1;
    int dagFd = -1;
    void* regs = nullptr;
    uint8_t* area = nullptr;
};

CJsonPtr status() {
    std::string text;
    const char* hw = std::getenv("BOARD_SIM");
    if (hw == nullptr || hwmodel::model_status_json(hw, text) != 0) return nullptr;
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

const cJSON* chip_at(const cJSON* root, int qspi, int cs) {
    return cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(root, "chips"), qspi * AXI_CS_NUM + cs);
}

double num(const cJSON* obj, const char* a, const char* b = nullptr) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, a);
    if (b != nullptr) item = cJSON_GetObjectItemCaseSensitive(item, b);
    return cJSON_IsNumber(item) ? item->valuedouble : -1e9;
}

// Loads the ETC light cache of working epoch 2 into channel 7's chips 1 and 3, brought up
// through driver transfers, and checks the status document: dataset, items, per-array
// items, and the flushed snapshot.
TEST(DagSeam, ProgramWritesFlushesAndGenerates) {
    Seam seam;
    ASSERT_NE(seam.regs, nullptr);
    ASSERT_NE(seam.area, nullptr);
    int failed = 0;
    for (int cs : {1, 3})
        chipsetup::chip_bring_up([&](uint32_t addr, uint32_t value) {
            failed += chipsetup::xfer_write(seam.axiFd, 7, cs, addr, value) ? 0 : 1;
        });
    ASSERT_EQ(failed, 0);
    const ethash_epoch_context* ctx = create_epoch_context(2, "ETC", seam.area, DAGK_AREA_SIZE, nullptr);
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(seam_ioctl(seam.dagFd, DAGK_IOC_FLUSH_CACHE, nullptr), 0);
    EXPECT_EQ(seam_ioctl(seam.dagFd, DAGK_IOC_FLUSH_CACHE + 1, nullptr), -1);

    const auto n = static_cast<uint32_t>(ctx->full_dataset_num_items);
    const uint32_t perArray = n / 384 + 1;
    const uint32_t block = 7 * AXI_QSPI_BLOCK_SIZE;
    seam.write(block + AXI_REG_QSPI_DAG_LEN, perArray * 32 - 32);
    seam.write(block + AXI_REG_QSPI_CTRL, 2);  // master enabled
    seam.write(block + AXI_REG_QSPI_CH_EN, 1);
    seam.write(block + AXI_REG_QSPI_CS_EN, 0xA);
    seam.write(AXI_REG_DAG_ITEM_NUM, n);
    seam.write(AXI_REG_DAG_CACHE_NUM, static_cast<uint32_t>(ctx->light_cache_num_items));
    seam.write(AXI_REG_GLOBAL_CTRL, 0x3);
    seam.write(AXI_REG_GLOBAL_CTRL, 0x1);
    // The default rate loads a full dataset in a few seconds.
    bool done = false;
    for (int i = 0; i < 200 && !done; ++i) {
        done = (seam.read(AXI_REG_DAG_GPIO_IN) & 1U) != 0;
        if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(seam.read(AXI_REG_DAG_PROGRESS), n * 2);
    EXPECT_EQ(seam.read(block + AXI_REG_QSPI_CHIP_STATUS30), 0xAu);

    CJsonPtr st = status();
    ASSERT_TRUE(st);
    EXPECT_EQ(num(cJSON_GetObjectItemCaseSensitive(st.get(), "dag"), "flushed", "epoch"), 2);
    for (int cs = 0; cs < AXI_CS_NUM; ++cs) {
        SCOPED_TRACE(cs);
        const cJSON* dag = cJSON_GetObjectItemCaseSensitive(chip_at(st.get(), 7, cs), "dag");
        const bool loaded = cs == 1 || cs == 3;
        EXPECT_EQ(num(dag, "held"), loaded ? 1 : 0);
        if (!loaded) continue;
        EXPECT_EQ(num(dag, "epoch"), 2);
        EXPECT_EQ(num(dag, "items"), n);
        EXPECT_EQ(num(dag, "per_array_items"), perArray);
        EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(dag, "matches")));
    }
}

}  // namespace
