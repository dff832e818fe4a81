// Keccak-256/512 against every prefix of a fixed text: lengths around both rates (72 and 136
// bytes) catch padding faults, the 32- and 64-byte forms must agree with the general ones.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "keccak.h"
#include "keccakf1600.h"
#include "vectors.h"

TEST(Keccak, AllPrefixesOfTheReferenceText) {
    const CJsonPtr json = load_vectors("chfast-keccak-vectors.json");
    ASSERT_NE(json, nullptr);
    const char* text = json_str(json.get(), "text");
    const cJSON* vectors = cJSON_GetObjectItemCaseSensitive(json.get(), "vectors");
    ASSERT_GT(cJSON_GetArraySize(vectors), 137);
    const cJSON* v;
    cJSON_ArrayForEach(v, vectors) {
        const auto len = static_cast<size_t>(json_int(v, "input_length"));
        ASSERT_LE(len, std::strlen(text));
        const auto* in = reinterpret_cast<const uint8_t*>(text);
        std::array<uint8_t, 32> h256;
        std::array<uint8_t, 64> h512;
        ethash_keccak256(in, len, h256.data());
        ethash_keccak512(in, len, h512.data());
        EXPECT_EQ(to_hex(h256.data(), h256.size()), json_str(v, "keccak256")) << "length " << len;
        EXPECT_EQ(to_hex(h512.data(), h512.size()), json_str(v, "keccak512")) << "length " << len;

        if (len == 32) {
            ethash_keccak256_32(in, h256.data());
            EXPECT_EQ(to_hex(h256.data(), h256.size()), json_str(v, "keccak256"));
        }
        if (len == 64) {
            ethash_keccak512_64(in, h512.data());
            EXPECT_EQ(to_hex(h512.data(), h512.size()), json_str(v, "keccak512"));
        }
    }
}

// The single-block forms hash in place (the seed chain and the light cache rely on it).
TEST(Keccak, SingleBlockFormsWorkInPlace) {
    std::array<uint8_t, 64> buf{};
    std::array<uint8_t, 64> expect;
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 1);
    ethash_keccak512(buf.data(), 64, expect.data());
    ethash_keccak512_64(buf.data(), buf.data());
    EXPECT_EQ(buf, expect);

    ethash_keccak256(buf.data(), 32, expect.data());
    ethash_keccak256_32(buf.data(), buf.data());
    EXPECT_EQ(to_hex(buf.data(), 32), to_hex(expect.data(), 32));
}

// Keccak-f[1600] on the all-zero state: the first lanes of the published permutation output.
TEST(Keccak, PermutationOfZeroState) {
    std::array<uint64_t, 25> st{};
    ethash_keccakf1600(st.data());
    EXPECT_EQ(st[0], 0xF1258F7940E1DDE7ULL);
    EXPECT_EQ(st[1], 0x84D5CCF933C0478AULL);
    EXPECT_EQ(st[24], 0xEAF1FF7B5CECA249ULL);
}
