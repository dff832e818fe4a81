// Keccak-f[1600] with all 25 lanes in local variables and two rounds per loop pass (the
// second round writes back into the first round's lanes). Lane names: row b g k m s (y = 0..4),
// column a e i o u (x = 0..4).
#include "keccakf1600.h"

#include <array>
#include <cstddef>

#include "bit_manipulation.h"

namespace {

using ethash_bits::rotl64;

// The 24 round constants, XORed into lane Aba by iota, two per loop pass (round and round + 1).
constexpr std::array<uint64_t, 24> kRoundConstants = {
    0x0000000000000001, 0x0000000000008082, 0x800000000000808a, 0x8000000080008000,
    0x000000000000808b, 0x0000000080000001, 0x8000000080008081, 0x8000000000008009,
    0x000000000000008a, 0x0000000000000088, 0x0000000080008009, 0x000000008000000a,
    0x000000008000808b, 0x800000000000008b, 0x8000000000008089, 0x8000000000008003,
    0x8000000000008002, 0x8000000000000080, 0x000000000000800a, 0x800000008000000a,
    0x8000000080008081, 0x8000000000008080, 0x0000000080000001, 0x8000000080008008,
};
// The loop steps by two rounds at a time, so an odd count would read past the table.
static_assert(kRoundConstants.size() % 2 == 0, "two rounds per pass");

}  // namespace

// On x86-64 a second copy is built for processors of the x86-64-v3 level: its and-not and
// non-destructive rotate (BMI1/BMI2) save about a third of the register moves of the baseline
// code. The loader picks the copy once. The ARM controller has both operations natively.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KECCAK_TARGET_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define KECCAK_TARGET_CLONES
#endif

// On GCC for x86-64 this attribute makes the function a target-clone dispatch. Elsewhere the macro
// is empty and one version is built.
KECCAK_TARGET_CLONES
void ethash_keccakf1600(uint64_t state[25]) {
    // Lane state[x + 5y] is loaded into A, with row letter y and column letter x; for example,
    // state[7] is row g (y = 1), column i (x = 2).
    uint64_t Aba = state[0], Abe = state[1], Abi = state[2], Abo = state[3], Abu = state[4];
    uint64_t Aga = state[5], Age = state[6], Agi = state[7], Ago = state[8], Agu = state[9];
    uint64_t Aka = state[10], Ake = state[11], Aki = state[12], Ako = state[13], Aku = state[14];
    uint64_t Ama = state[15], Ame = state[16], Ami = state[17], Amo = state[18], Amu = state[19];
    uint64_t Asa = state[20], Ase = state[21], Asi = state[22], Aso = state[23], Asu = state[24];
    // E holds the state after the first round of a pass; the second round turns it back into A.
    uint64_t Eba, Ebe, Ebi, Ebo, Ebu, Ega, Ege, Egi, Ego, Egu, Eka, Eke, Eki, Eko, Eku;
    uint64_t Ema, Eme, Emi, Emo, Emu, Esa, Ese, Esi, Eso, Esu;
    // C holds column parities, D the theta term of each column, and B the five lanes of one output
    // row after theta, rho and pi.
    uint64_t Ca, Ce, Ci, Co, Cu, Da, De, Di, Do, Du, Ba, Be, Bi, Bo, Bu;

    // Twelve passes of two rounds each give the 24 rounds of Keccak-f[1600].
    for (std::size_t round = 0; round < kRoundConstants.size(); round += 2) {
        // theta, rho and pi into B, chi and iota into E
        Ca = Aba ^ Aga ^ Aka ^ Ama ^ Asa;
        Ce = Abe ^ Age ^ Ake ^ Ame ^ Ase;
        Ci = Abi ^ Agi ^ Aki ^ Ami ^ Asi;
        Co = Abo ^ Ago ^ Ako ^ Amo ^ Aso;
        Cu = Abu ^ Agu ^ Aku ^ Amu ^ Asu;
        // Each column's theta term is the parity of the column to its left XOR the parity of the
        // column to its right rotated by 1; for column a these are u and e.
        Da = Cu ^ rotl64(Ce, 1);
        De = Ca ^ rotl64(Ci, 1);
        Di = Ce ^ rotl64(Co, 1);
        Do = Ci ^ rotl64(Cu, 1);
        Du = Co ^ rotl64(Ca, 1);
        // B gets the lanes that pi moves into row b, each with theta applied and rotated by its
        // rho offset; lane Aba's offset is 0.
        Ba = Aba ^ Da;
        Be = rotl64(Age ^ De, 44);
        Bi = rotl64(Aki ^ Di, 43);
        Bo = rotl64(Amo ^ Do, 21);
        Bu = rotl64(Asu ^ Du, 14);
        // Chi XORs each lane with the not of the next lane ANDed with the one after it, wrapping
        // within the row. Only lane ba also takes the round constant.
        Eba = Ba ^ (~Be & Bi) ^ kRoundConstants[round];
        Ebe = Be ^ (~Bi & Bo);
        Ebi = Bi ^ (~Bo & Bu);
        Ebo = Bo ^ (~Bu & Ba);
        Ebu = Bu ^ (~Ba & Be);
        // Row g's five input lanes, in the order pi puts them in; rows k, m and s below follow the
        // same pattern with their own lanes and offsets.
        Ba = rotl64(Abo ^ Do, 28);
        Be = rotl64(Agu ^ Du, 20);
        Bi = rotl64(Aka ^ Da, 3);
        Bo = rotl64(Ame ^ De, 45);
        Bu = rotl64(Asi ^ Di, 61);
        Ega = Ba ^ (~Be & Bi);
        Ege = Be ^ (~Bi & Bo);
        Egi = Bi ^ (~Bo & Bu);
        Ego = Bo ^ (~Bu & Ba);
        Egu = Bu ^ (~Ba & Be);
        Ba = rotl64(Abe ^ De, 1);
        Be = rotl64(Agi ^ Di, 6);
        Bi = rotl64(Ako ^ Do, 25);
        Bo = rotl64(Amu ^ Du, 8);
        Bu = rotl64(Asa ^ Da, 18);
        Eka = Ba ^ (~Be & Bi);
        Eke = Be ^ (~Bi & Bo);
        Eki = Bi ^ (~Bo & Bu);
        Eko = Bo ^ (~Bu & Ba);
        Eku = Bu ^ (~Ba & Be);
        Ba = rotl64(Abu ^ Du, 27);
        Be = rotl64(Aga ^ Da, 36);
        Bi = rotl64(Ake ^ De, 10);
        Bo = rotl64(Ami ^ Di, 15);
        Bu = rotl64(Aso ^ Do, 56);
        Ema = Ba ^ (~Be & Bi);
        Eme = Be ^ (~Bi & Bo);
        Emi = Bi ^ (~Bo & Bu);
        Emo = Bo ^ (~Bu & Ba);
        Emu = Bu ^ (~Ba & Be);
        Ba = rotl64(Abi ^ Di, 62);
        Be = rotl64(Ago ^ Do, 55);
        Bi = rotl64(Aku ^ Du, 39);
        Bo = rotl64(Ama ^ Da, 41);
        Bu = rotl64(Ase ^ De, 2);
        Esa = Ba ^ (~Be & Bi);
        Ese = Be ^ (~Bi & Bo);
        Esi = Bi ^ (~Bo & Bu);
        Eso = Bo ^ (~Bu & Ba);
        Esu = Bu ^ (~Ba & Be);

        // the same round from E back into A
        Ca = Eba ^ Ega ^ Eka ^ Ema ^ Esa;
        Ce = Ebe ^ Ege ^ Eke ^ Eme ^ Ese;
        Ci = Ebi ^ Egi ^ Eki ^ Emi ^ Esi;
        Co = Ebo ^ Ego ^ Eko ^ Emo ^ Eso;
        Cu = Ebu ^ Egu ^ Eku ^ Emu ^ Esu;
        Da = Cu ^ rotl64(Ce, 1);
        De = Ca ^ rotl64(Ci, 1);
        Di = Ce ^ rotl64(Co, 1);
        Do = Ci ^ rotl64(Cu, 1);
        Du = Co ^ rotl64(Ca, 1);
        Ba = Eba ^ Da;
        Be = rotl64(Ege ^ De, 44);
        Bi = rotl64(Eki ^ Di, 43);
        Bo = rotl64(Emo ^ Do, 21);
        Bu = rotl64(Esu ^ Du, 14);
        // The second round writes straight back into A, so A is the full state again at the end of
        // each pass and the loop needs no copy.
        Aba = Ba ^ (~Be & Bi) ^ kRoundConstants[round + 1];
        Abe = Be ^ (~Bi & Bo);
        Abi = Bi ^ (~Bo & Bu);
        Abo = Bo ^ (~Bu & Ba);
        Abu = Bu ^ (~Ba & Be);
        Ba = rotl64(Ebo ^ Do, 28);
        Be = rotl64(Egu ^ Du, 20);
        Bi = rotl64(Eka ^ Da, 3);
        Bo = rotl64(Eme ^ De, 45);
        Bu = rotl64(Esi ^ Di, 61);
        Aga = Ba ^ (~Be & Bi);
        Age = Be ^ (~Bi & Bo);
        Agi = Bi ^ (~Bo & Bu);
        Ago = Bo ^ (~Bu & Ba);
        Agu = Bu ^ (~Ba & Be);
        Ba = rotl64(Ebe ^ De, 1);
        Be = rotl64(Egi ^ Di, 6);
        Bi = rotl64(Eko ^ Do, 25);
        Bo = rotl64(Emu ^ Du, 8);
        Bu = rotl64(Esa ^ Da, 18);
        Aka = Ba ^ (~Be & Bi);
        Ake = Be ^ (~Bi & Bo);
        Aki = Bi ^ (~Bo & Bu);
        Ako = Bo ^ (~Bu & Ba);
        Aku = Bu ^ (~Ba & Be);
        Ba = rotl64(Ebu ^ Du, 27);
        Be = rotl64(Ega ^ Da, 36);
        Bi = rotl64(Eke ^ De, 10);
        Bo = rotl64(Emi ^ Di, 15);
        Bu = rotl64(Eso ^ Do, 56);
        Ama = Ba ^ (~Be & Bi);
        Ame = Be ^ (~Bi & Bo);
        Ami = Bi ^ (~Bo & Bu);
        Amo = Bo ^ (~Bu & Ba);
        Amu = Bu ^ (~Ba & Be);
        Ba = rotl64(Ebi ^ Di, 62);
        Be = rotl64(Ego ^ Do, 55);
        Bi = rotl64(Eku ^ Du, 39);
        Bo = rotl64(Ema ^ Da, 41);
        Bu = rotl64(Ese ^ De, 2);
        Asa = Ba ^ (~Be & Bi);
        Ase = Be ^ (~Bi & Bo);
        Asi = Bi ^ (~Bo & Bu);
        Aso = Bo ^ (~Bu & Ba);
        Asu = Bu ^ (~Ba & Be);
    }

    // After the last pass A holds the permuted state, stored back in the same x + 5y order it was
    // loaded in.
    state[0] = Aba, state[1] = Abe, state[2] = Abi, state[3] = Abo, state[4] = Abu;
    state[5] = Aga, state[6] = Age, state[7] = Agi, state[8] = Ago, state[9] = Agu;
    state[10] = Aka, state[11] = Ake, state[12] = Aki, state[13] = Ako, state[14] = Aku;
    state[15] = Ama, state[16] = Ame, state[17] = Ami, state[18] = Amo, state[19] = Amu;
    state[20] = Asa, state[21] = Ase, state[22] = Asi, state[23] = Aso, state[24] = Asu;
}
