// Hex texts and bytes, and the decimal big-number arithmetic behind the pool difficulty.
#include "veko_misc.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "hwkit.h"

namespace {

// Lower-case digit for each nibble value 0..15, indexed directly by the shifted or masked byte.
constexpr std::string_view kHexDigits = "0123456789abcdef";
// 2^256 - 1, the dividend of the difficulty.
constexpr char kMaxTarget[] = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

using Digits = std::array<uint8_t, VEKO_MISC_TEXT_MAX>;

// True only for a text starting with "0x" or "0X"; a text shorter than two characters never has a
// prefix.
bool has_hex_prefix(std::string_view text) {
    return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Drops zero digits from the top (digits are least significant first) and returns how many are
// left; all zeros give 0, which is how zero is held.
int significant(const uint8_t* digits, int len) {
    while (len > 0 && digits[len - 1] == 0) --len;
    return len;
}

// Decimal text into digits, least significant first; len receives the significant digits.
int load_decimal(const char* text, Digits& digits, int& len) {
    // strnlen stops one past the limit, so a text of exactly VEKO_MISC_TEXT_MAX digits is accepted
    // and one more is seen as too long without reading further.
    const size_t n = text == nullptr ? 0 : ::strnlen(text, VEKO_MISC_TEXT_MAX + 1);
    if (n == 0 || n > VEKO_MISC_TEXT_MAX) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "bigIntegerDiv: number of %zu digits refused (1..%d)\n",
                        n, VEKO_MISC_TEXT_MAX);
        return -1;
    }
    for (size_t i = 0; i < n; ++i) {
        // Reading from the end puts the last character in digits[0]: "120" becomes 0, 2, 1.
        const char c = text[n - 1 - i];
        if (c < '0' || c > '9') {
            hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "bigIntegerDiv: \"%s\" is not a decimal number\n",
                            text);
            return -1;
        }
        digits[i] = static_cast<uint8_t>(c - '0');
    }
    // Leading zeros of the text become top zeros and are not counted: "007" gives len 1 and "0"
    // gives len 0.
    len = significant(digits.data(), static_cast<int>(n));
    return 0;
}

// Decimal digits (most significant first, no leading zeros) to u64, clamped to 2^64 - 1.
uint64_t decimal_to_u64(std::string_view text) {
    uint64_t value = 0;
    for (const char c : text) {
        const auto d = static_cast<uint64_t>(c - '0');
        // Overflow test before multiplying: value * 10 + d passes 2^64 - 1 exactly when value >
        // (2^64 - 1 - d) / 10, so the result saturates instead of wrapping.
        if (value > (UINT64_MAX - d) / 10) return UINT64_MAX;
        value = value * 10 + d;
    }
    return value;
}

}  // namespace

int veko_misc_ascii_to_int(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int veko_misc_str_to_hex_buffer(const char* text, uint8_t* buf, size_t len) {
    if (text == nullptr || buf == nullptr) return -1;
    // Room for the prefix, two digits per byte and one more to see a text that is too long.
    const std::string_view whole(text, ::strnlen(text, 2 * len + 3));
    // Parity is taken over the whole text; the two-character prefix does not change it, so "0xabc"
    // and "abc" are both odd.
    const bool odd = whole.size() % 2 == 1;
    const std::string_view digits = whole.substr(has_hex_prefix(whole) ? 2 : 0);
    // Bytes needed is the digit count rounded up: 3 digits need 2 bytes. The strnlen bound above
    // lets a text longer than the buffer show up here instead of being cut.
    if ((digits.size() + 1) / 2 > len) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "hex text longer than %zu bytes refused\n", len);
        std::memset(buf, 0, len);
        return -1;
    }
    // Every digit is checked before any byte is written, so a bad digit leaves only the zeroed
    // buffer.
    if (std::any_of(digits.begin(), digits.end(), [](char c) { return veko_misc_ascii_to_int(c) < 0; })) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "invalid hex text \"%.*s\"\n",
                        static_cast<int>(whole.size()), whole.data());
        std::memset(buf, 0, len);
        return -1;
    }
    size_t in = 0;
    size_t out = 0;
    // Odd length: the first digit alone fills byte 0, e.g. "0xabc" into 2 bytes gives 0x0a, 0xbc.
    if (odd && !digits.empty()) buf[out++] = static_cast<uint8_t>(veko_misc_ascii_to_int(digits[in++]));
    for (; in < digits.size(); in += 2) {  // an even number of digits is left
        buf[out++] = static_cast<uint8_t>(veko_misc_ascii_to_int(digits[in]) << 4 |
                                          veko_misc_ascii_to_int(digits[in + 1]));
    }
    return 0;
}

int veko_misc_hex_buffer_to_str(char* text, size_t textSize, const uint8_t* bytes, size_t count,
                                int prefix) {
    const size_t head = prefix == 1 ? 2 : 0;
    // The prefix, two characters per byte and the NUL must fit: with a prefix and textSize 67, (67
    // - 2 - 1) / 2 = 32 bytes is the most accepted.
    if (text == nullptr || (bytes == nullptr && count > 0) || textSize < head + 1 ||
        count > (textSize - head - 1) / 2) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "hex text of %zu bytes does not fit in %zu\n", count,
                        textSize);
        // On failure the text is made empty when there is room for the NUL, so a caller printing
        // it sees no stale text.
        if (text != nullptr && textSize > 0) text[0] = '\0';
        return -1;
    }
    char* p = text;
    if (head != 0) {
        *p++ = '0';
        *p++ = 'x';
    }
    for (size_t i = 0; i < count; ++i) {
        *p++ = kHexDigits[bytes[i] >> 4];
        *p++ = kHexDigits[bytes[i] & 0x0f];
    }
    *p = '\0';
    return 0;
}

int veko_misc_u64_to_str(char* text, size_t textSize, uint64_t value, int prefix, int count) {
    const size_t head = prefix == 1 ? 2 : 0;
    // count stops at 16 because a u64 has 16 hex digits.
    if (text == nullptr || count < 1 || count > 16 || textSize < head + static_cast<size_t>(count) + 1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "u64 text of %d digits does not fit in %zu\n", count,
                        textSize);
        if (text != nullptr && textSize > 0) text[0] = '\0';
        return -1;
    }
    if (head != 0) {
        text[0] = '0';
        text[1] = 'x';
    }
    // Filled from the last position backwards, one nibble each: value 0x12345 with count 4 gives
    // "2345", the higher digit being dropped.
    for (int i = count - 1; i >= 0; --i) {
        text[head + static_cast<size_t>(i)] = kHexDigits[value & 0x0f];
        value >>= 4;
    }
    text[head + static_cast<size_t>(count)] = '\0';
    return 0;
}

// Repeated division of the base-16 digit array by 10: each pass leaves the quotient in num and its
// remainder as the next decimal digit, least significant first, until every digit is zero.
int strHextoDecimalNumber(const char* hex, char* dec, size_t decSize) {
    const size_t n = hex == nullptr ? 0 : ::strnlen(hex, VEKO_MISC_TEXT_MAX + 1);
    if (hex == nullptr || dec == nullptr || n > VEKO_MISC_TEXT_MAX) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "hex number longer than %d characters refused\n",
                        VEKO_MISC_TEXT_MAX);
        return -1;
    }
    // Base-16 digits, most significant first; anything but a hex digit counts as 0.
    Digits num{};
    for (size_t i = 0; i < n; ++i) num[i] = static_cast<uint8_t>(std::max(veko_misc_ascii_to_int(hex[i]), 0));
    size_t first = 0;
    std::array<char, VEKO_MISC_DEC_LEN> out{};  // decimal digits, least significant first
    size_t outLen = 0;
    while (true) {
        while (first < n && num[first] == 0) ++first;
        // first moves past digits that have become zero, so later passes work on a shorter number.
        if (first == n) break;
        unsigned rem = 0;
        for (size_t i = first; i < n; ++i) {
            // Long division step. For "ff" (15, 15) the first pass gives cur 15, then 5 * 16 + 15
            // = 95, leaving 1, 9 with remainder 5; the next passes give 5 and 2, so the reversed
            // text reads 255.
            const unsigned cur = rem * 16 + num[i];
            num[i] = static_cast<uint8_t>(cur / 10);
            rem = cur % 10;
        }
        out[outLen++] = static_cast<char>('0' + rem);
    }
    // An empty or all-zero input yields "0".
    if (outLen == 0) out[outLen++] = '0';
    // The size is checked only after conversion, and dec is untouched on -1.
    if (decSize < outLen + 1) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "decimal text of %zu digits does not fit in %zu\n",
                        outLen, decSize);
        return -1;
    }
    std::reverse_copy(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(outLen), dec);
    dec[outLen] = '\0';
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "####################%s\n", dec);
    return 0;
}

// Comparing lengths first holds only because both lengths count significant digits, so the longer
// number is larger; equal lengths are compared from the top digit down.
int judge(const uint8_t* a, int aLen, const uint8_t* b, int bLen) {
    if (aLen != bLen) return aLen > bLen ? 1 : -1;
    for (int i = aLen - 1; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    }
    return 0;
}

// Subtraction with borrow; digits of b past bLen count as 0. Needs a >= b so no borrow is left
// after the top digit.
int sub(uint8_t* a, int aLen, const uint8_t* b, int bLen) {
    int borrow = 0;
    for (int i = 0; i < aLen; ++i) {
        int d = a[i] - borrow - (i < bLen ? b[i] : 0);
        borrow = d < 0 ? 1 : 0;
        // A negative difference is brought back into 0..9 by adding 10 and borrowing 1 from the
        // next digit: 3 - 7 stores 6.
        a[i] = static_cast<uint8_t>(d + 10 * borrow);
    }
    return significant(a, aLen);
}

// Long division by repeated subtraction: for each shift i from the top down, the divisor is taken
// from the part of num starting at digit i as often as it fits; that count is quotient digit i and
// num keeps the remainder.
int bigIntegerDiv(const char* dividend, const char* divisor, uint64_t* quotient) {
    Digits num{};
    Digits den{};
    int numLen = 0;
    int denLen = 0;
    if (quotient == nullptr || load_decimal(dividend, num, numLen) != 0 ||
        load_decimal(divisor, den, denLen) != 0) {
        return -1;
    }
    // denLen 0 means every divisor digit is zero, as in "000".
    if (denLen == 0) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "bigIntegerDiv: division by zero refused\n");
        return -1;
    }
    // Zero is written with one digit.
    const int numDigits = std::max(numLen, 1);
    // A divisor with more significant digits than the dividend would give quotient 0, but it
    // returns -1 and *quotient is not written.
    if (denLen > numDigits) return -1;

    Digits q{};
    int remLen = numLen;  // significant digits of the remainder kept in num
    // Trace 100 / 7: num is 0, 0, 1 and den is 7. At i = 2 the window 1 is below 7. At i = 1 the
    // window 10 takes one subtraction, leaving 3, so q[1] = 1. At i = 0 the window 30 takes four,
    // leaving 2, so q[0] = 4 and the quotient is 14.
    for (int i = numDigits - denLen; i >= 0; --i) {
        // The divisor shifted up by i digits sits under num[i .. remLen).
        int window = std::max(remLen - i, 0);
        // window shrinks to the significant digits left after each subtraction, which keeps
        // judge's length rule valid.
        while (judge(num.data() + i, window, den.data(), denLen) >= 0) {
            window = sub(num.data() + i, window, den.data(), denLen);
            ++q[static_cast<size_t>(i)];
        }
        // The remainder's length is recounted over the whole array, so the next, lower shift gets
        // the right window.
        remLen = significant(num.data(), i + window);
    }

    std::array<char, VEKO_MISC_TEXT_MAX + 1> text{};
    size_t len = 0;
    // Quotient digits are written most significant first without leading zeros, the form
    // decimal_to_u64 expects.
    for (int i = numDigits - denLen; i >= 0; --i) {
        if (len == 0 && q[static_cast<size_t>(i)] == 0) continue;
        text[len++] = static_cast<char>('0' + q[static_cast<size_t>(i)]);
    }
    if (len == 0) text[len++] = '0';
    *quotient = decimal_to_u64(std::string_view(text.data(), len));
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "%s\n", text.data());
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "diffcultNum = %llu\n",
                    static_cast<unsigned long long>(*quotient));
    return 0;
}

int veko_misc_difficulty(const uint8_t* boundary, const char* shareTarget, uint8_t* lastBoundary,
                         uint64_t* difficultVal) {
    if (boundary == nullptr || shareTarget == nullptr || lastBoundary == nullptr || difficultVal == nullptr) {
        return -1;
    }
    // An unchanged boundary returns at once, keeping the earlier difficulty and skipping the
    // big-number work.
    if (std::memcmp(boundary, lastBoundary, VEKO_MISC_HASH_LEN) == 0) return 0;
    // A zero boundary would make the divisor zero; it is refused before lastBoundary changes.
    if (std::all_of(boundary, boundary + VEKO_MISC_HASH_LEN, [](uint8_t b) { return b == 0; })) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "zero share boundary has no difficulty\n");
        return -1;
    }
    std::memcpy(lastBoundary, boundary, VEKO_MISC_HASH_LEN);

    // The digits after the "x" of the pool's target text.
    const std::string_view target(shareTarget, ::strnlen(shareTarget, VEKO_MISC_TEXT_MAX + 3));
    // Only the text after the first x or X is used; without one the whole text is taken as digits.
    const size_t x = target.find_first_of("xX");
    const std::string_view digits = x == std::string_view::npos ? target : target.substr(x + 1);
    std::array<char, VEKO_MISC_TEXT_MAX + 1> digitText{};
    if (digits.size() > VEKO_MISC_TEXT_MAX) {
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "share target longer than %d digits refused\n",
                        VEKO_MISC_TEXT_MAX);
        return -1;
    }
    std::memcpy(digitText.data(), digits.data(), digits.size());

    char maxDec[VEKO_MISC_DEC_LEN];
    char targetDec[VEKO_MISC_DEC_LEN];
    // Both hex texts are turned into decimal so the division can run on decimal digits; the 64 F
    // digits become a 78-digit number, within the 99-digit limit.
    if (strHextoDecimalNumber(kMaxTarget, maxDec) != 0 ||
        strHextoDecimalNumber(digitText.data(), targetDec) != 0) {
        return -1;
    }
    // On -1 from bigIntegerDiv, difficultVal keeps its earlier value.
    const int ret = bigIntegerDiv(maxDec, targetDec, difficultVal);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "**********difficultVal************** = %llu\n",
                    static_cast<unsigned long long>(*difficultVal));
    return ret;
}
