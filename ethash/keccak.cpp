/*
 * Keccak-256 and Keccak-512 built as a sponge over the shared ethash_keccakf1600 permutation. The
 * general form absorbs each full rate block, pads the remaining bytes into one last block and
 * reads the digest from the first lanes. The digest is never longer than the rate, so one squeeze
 * is enough. The single-block forms take input that fits one block with its padding, and set the
 * padding lanes directly instead of filling a byte buffer.
 */
#include "keccak.h"

#include <array>
#include <cstring>

#include "endianness.h"
#include "keccakf1600.h"

namespace {

constexpr size_t kStateWords = 25;
constexpr size_t kWordSize = 8;
constexpr uint64_t kPadFirst = 0x01;                 // Keccak domain byte
constexpr uint64_t kPadLast = 0x8000000000000000ULL;  // last bit of the rate

using State = std::array<uint64_t, kStateWords>;

// Rate in 64-bit words for a digest of out_size bytes: 200 - 2 * out_size bytes.
constexpr size_t rate_words(size_t out_size) {
    // For example, Keccak-256 gives (200 - 64) / 8 = 17 lanes (136 bytes), and Keccak-512 gives
    // (200 - 128) / 8 = 9 lanes (72 bytes).
    return (200 - 2 * out_size) / kWordSize;
}
static_assert(rate_words(32) == 17 && rate_words(64) == 9);

void absorb_block(State& st, const uint8_t* block, size_t words) {
    for (size_t i = 0; i < words; ++i) st[i] ^= ethash_le::load64(block + i * kWordSize);
    ethash_keccakf1600(st.data());
}

void squeeze(const State& st, uint8_t* out, size_t out_size) {
    for (size_t i = 0; i < out_size / kWordSize; ++i) ethash_le::store64(out + i * kWordSize, st[i]);
}

template <size_t OutSize>
void keccak(const uint8_t* data, size_t size, uint8_t* out) {
    constexpr size_t words = rate_words(OutSize);
    constexpr size_t rate = words * kWordSize;
    State st{};
    // Whole rate blocks are absorbed straight from the input; at most rate - 1 bytes remain
    // afterward.
    for (; size >= rate; size -= rate, data += rate) absorb_block(st, data, words);

    std::array<uint8_t, rate> last{};
    if (size > 0) std::memcpy(last.data(), data, size);
    // Both padding bytes are XORed, so when size is rate - 1 they merge into one byte, 0x81. Empty
    // input still absorbs one padded block.
    last[size] ^= static_cast<uint8_t>(kPadFirst);
    last[rate - 1] ^= 0x80;
    absorb_block(st, last.data(), words);
    squeeze(st, out, OutSize);
}

// One block whose input fills in_words lanes: the padding lands on fixed lanes.
template <size_t OutSize, size_t InWords>
void keccak_single_block(const uint8_t* in, uint8_t* out) {
    constexpr size_t words = rate_words(OutSize);
    static_assert(InWords < words, "the padding must fit into the same block");
    State st{};
    for (size_t i = 0; i < InWords; ++i) st[i] = ethash_le::load64(in + i * kWordSize);
    // With 64 input bytes for Keccak-512, InWords is 8 and the last rate lane is also 8. Lane 8
    // then gets 0x01, and the ^= on the next line adds the top bit to the same lane.
    st[InWords] = kPadFirst;
    st[words - 1] ^= kPadLast;
    ethash_keccakf1600(st.data());
    squeeze(st, out, OutSize);
}

}  // namespace

void ethash_keccak256(const uint8_t* data, size_t size, uint8_t out[32]) {
    keccak<32>(data, size, out);
}

void ethash_keccak512(const uint8_t* data, size_t size, uint8_t out[64]) {
    keccak<64>(data, size, out);
}

void ethash_keccak256_32(const uint8_t in[32], uint8_t out[32]) {
    keccak_single_block<32, 4>(in, out);
}

void ethash_keccak512_64(const uint8_t in[64], uint8_t out[64]) {
    keccak_single_block<64, 8>(in, out);
}
