// Hex texts and bytes, and the decimal big-number arithmetic that turns the pool's share
// boundary into a difficulty.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int VEKO_MISC_TEXT_MAX = 99;     // longest hex or decimal text of the big-number helpers
constexpr size_t VEKO_MISC_DEC_LEN = 128;  // decimal text of up to 99 hex digits (120) + NUL
constexpr size_t VEKO_MISC_HASH_LEN = 32;  // hashes and boundaries, big-endian

// 0..9 for '0'..'9', 10..15 for 'a'..'f' and 'A'..'F', -1 for anything else.
int veko_misc_ascii_to_int(char c);

// Fills buf from a hex text with an optional "0x" prefix: every pair of digits one byte, high
// digit first; a text of odd length puts its first digit alone into byte 0. Bytes after the
// last converted one are left as they were. An invalid digit or a text that does not fit in
// len bytes zeroes all len bytes. 0 / -1.
int veko_misc_str_to_hex_buffer(const char* text, uint8_t* buf, size_t len);

// Lower-case hex text of count bytes, byte 0 first, "0x" first when prefix is 1.
// textSize must hold 2 + 2 * count + 1 characters. 0 / -1.
int veko_misc_hex_buffer_to_str(char* text, size_t textSize, const uint8_t* bytes, size_t count,
                                int prefix);
template <size_t N>
int veko_misc_hex_buffer_to_str(char (&text)[N], const uint8_t* bytes, size_t count, int prefix) {
    return veko_misc_hex_buffer_to_str(text, N, bytes, count, prefix);
}

// The lowest count (1..16) hex digits of value, most significant first, zero-filled and
// lower-case, "0x" first when prefix is 1. 0 / -1.
int veko_misc_u64_to_str(char* text, size_t textSize, uint64_t value, int prefix, int count);
template <size_t N>
int veko_misc_u64_to_str(char (&text)[N], uint64_t value, int prefix, int count) {
    return veko_misc_u64_to_str(text, N, value, prefix, count);
}

// Decimal text of a hex text of up to 99 characters; a character that is not a hex digit
// (such as the x of "0x") counts as the digit 0. 0 / -1 (text too long or dec too small).
int strHextoDecimalNumber(const char* hex, char* dec, size_t decSize);
template <size_t N>
int strHextoDecimalNumber(const char* hex, char (&dec)[N]) {
    return strHextoDecimalNumber(hex, dec, N);
}

// floor(dividend / divisor) of decimal texts of up to 99 digits, clamped to 2^64 - 1, into
// *quotient. 0 when *quotient was written; -1 when it was left untouched: the divisor has more
// digits than the dividend, or a text is empty, too long, not decimal, or the divisor is zero.
int bigIntegerDiv(const char* dividend, const char* divisor, uint64_t* quotient);

// Steps of bigIntegerDiv on decimal digit arrays, least significant digit first; a length is
// the number of significant digits.
// -1, 0 or 1 as a is smaller than, equal to or greater than b.
int judge(const uint8_t* a, int aLen, const uint8_t* b, int bLen);
// a -= b for a >= b; the number of significant digits left in a.
int sub(uint8_t* a, int aLen, const uint8_t* b, int bLen);

// Pool difficulty floor((2^256 - 1) / boundary) of a job, clamped to 2^64 - 1.
// boundary: the job's 32-byte boundary; shareTarget: the same boundary as the pool sent it
// ("0x" and hex digits). lastBoundary (32 bytes) and difficultVal hold the previous result and
// belong to the caller: a boundary equal to lastBoundary keeps difficultVal as it is; a new one
// is stored in lastBoundary and its difficulty in difficultVal.
// 0 when difficultVal is current, -1 for a zero boundary or a target that cannot be converted.
int veko_misc_difficulty(const uint8_t* boundary, const char* shareTarget, uint8_t* lastBoundary,
                         uint64_t* difficultVal);
