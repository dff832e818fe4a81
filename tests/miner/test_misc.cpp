/*
 * Tests the hex and big-number helpers of veko_misc and the difficulty conversion built on them.
 * Each helper is checked against a table of fixed cases and a seeded random sweep, so failures can
 * be reproduced. Most cases start the output with a known fill value and check it afterwards,
 * which shows whether a failing call writes anything. The difficulty tests also read back the
 * exact log lines. For that, a global environment points the log at one file before any test runs,
 * and each difficulty test deletes that file first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "hwkit.h"
#include "veko_misc.h"

namespace {

// kMax78 has 78 decimal digits and is used both as a dividend and as the expected decimal form of
// 64 'F' digits.
const std::string kMax78 =
    "115792089237316195423570985008687907853269984665640564039457584007913129639935";  // 2^256 - 1
// The decimal form of hex 1 followed by 56 zero digits, which is 2^224; it serves as a divisor and
// as the first difficulty target.
const std::string k2Pow224 = "26959946667150639794667015087019630673637144422540572481103610249216";

// Formats 32 bytes as 64 hex digits without a prefix. The buffer still has room for "0x" and the
// NUL, and it is zeroed so the result always ends.
std::string hex_of(const std::array<uint8_t, 32>& bytes) {
    char text[2 + 64 + 1] = {};
    veko_misc_hex_buffer_to_str(text, bytes.data(), bytes.size(), 0);
    return text;
}

TEST(MiscHex, AsciiToInt) {
    // Both letter cases map to 10..15, and anything outside the hex digits gives -1. The character
    // is printed as an int so that an unprintable one such as '\0' can still be read in a failure.
    const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10},
                                          {'F', 15}, {'g', -1}, {'x', -1}, {' ', -1}, {'\0', -1}};
    for (const auto& [c, v] : cases) EXPECT_EQ(veko_misc_ascii_to_int(c), v) << int(c);
}

TEST(MiscHex, TextToBytes) {
    // 60 'e' digits are the 30 bytes after a two-byte result, still holding the 0xee fill.
    const std::string ee62(60, 'e');
    const std::string full = "0x" + std::string(62, '0') + "01";
    struct Case {
        std::string text;
        int ret;
        std::string bytes;  // the 32-byte buffer (prefilled 0xee) afterwards, as hex
    };
    // Text fills the buffer from its first byte and leaves the rest alone. An odd digit count gets
    // a leading zero nibble ("abc" becomes 0a bc), and the prefix is optional in either case.
    // Empty text writes nothing and still returns 0. A bad character or more than 64 digits
    // returns -1 and leaves the whole buffer zeroed.
    const Case cases[] = {
        {"0x1234", 0, "1234" + ee62},
        {"0X1234", 0, "1234" + ee62},
        {"0xabc", 0, "0abc" + ee62},
        {"abc", 0, "0abc" + ee62},
        {"0xABcd", 0, "abcd" + ee62},
        {"", 0, "eeee" + ee62},
        {"0x12g4", -1, std::string(64, '0')},
        {"0x 1", -1, std::string(64, '0')},
        {full, 0, std::string(62, '0') + "01"},
        {full + "1", -1, std::string(64, '0')},  // 65 digits: 33 bytes
        {full + "00", -1, std::string(64, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<uint8_t, 32> buf;
        // The 0xee fill shows exactly which bytes the parser wrote or cleared.
        buf.fill(0xee);
        EXPECT_EQ(veko_misc_str_to_hex_buffer(c.text.c_str(), buf.data(), buf.size()), c.ret);
        EXPECT_EQ(hex_of(buf), c.bytes);
    }
}

TEST(MiscHex, BytesAndValuesToText) {
    const uint8_t bytes[] = {0x00, 0xab, 0x10, 0xff};
    char text[2 + 8 + 1];
    EXPECT_EQ(veko_misc_hex_buffer_to_str(text, bytes, 4, 1), 0);
    EXPECT_STREQ(text, "0x00ab10ff");
    EXPECT_EQ(veko_misc_hex_buffer_to_str(text, bytes, 4, 0), 0);
    EXPECT_STREQ(text, "00ab10ff");
    // Ten bytes hold "0x" and 8 digits but not the NUL. The call must fail and leave an empty
    // string.
    char small[2 + 8];  // one short for the prefixed text
    EXPECT_EQ(veko_misc_hex_buffer_to_str(small, bytes, 4, 1), -1);
    EXPECT_STREQ(small, "");

    struct Case {
        uint64_t value;
        int prefix;
        int count;
        int ret;
        const char* text;
    };
    // count is the digit count, from 1 to 16. It zero-pads upward and keeps only the low digits
    // when shorter, so count 4 of 0x...3210 gives "3210". A count of 0 or 17 fails with an empty
    // string.
    const Case cases[] = {
        {0x1234, 1, 16, 0, "0x0000000000001234"},
        {0xfedcba9876543210ULL, 0, 16, 0, "fedcba9876543210"},
        {0xfedcba9876543210ULL, 0, 4, 0, "3210"},
        {0, 1, 1, 0, "0x0"},
        {1, 0, 17, -1, ""},
        {1, 0, 0, -1, ""},
    };
    for (const Case& c : cases) {
        char out[2 + 16 + 1];
        EXPECT_EQ(veko_misc_u64_to_str(out, c.value, c.prefix, c.count), c.ret) << c.text;
        EXPECT_STREQ(out, c.text);
    }
    char tiny[2 + 16];
    // A prefixed 16-digit value needs 19 bytes; 18 must be refused.
    EXPECT_EQ(veko_misc_u64_to_str(tiny, 1, 1, 16), -1);

    // Bytes to text and back give the same bytes.
    std::mt19937 rng(7);
    std::array<uint8_t, 32> in;
    std::array<uint8_t, 32> back{};
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    char hash[2 + 64 + 1];
    ASSERT_EQ(veko_misc_hex_buffer_to_str(hash, in.data(), in.size(), 1), 0);
    // The parser accepts the "0x" prefix that the formatter wrote, so the text goes back into the
    // same 32 bytes.
    ASSERT_EQ(veko_misc_str_to_hex_buffer(hash, back.data(), back.size()), 0);
    EXPECT_EQ(in, back);
}

TEST(MiscBigNumber, HexToDecimal) {
    // The prefix and leading zeros are dropped, and empty text gives "0". A non-hex character
    // counts as 0, so "1g" is 0x10, which is 16. The 99-digit case shows that input far longer
    // than 64 digits still converts.
    const std::pair<std::string, std::string> cases[] = {
        {"0x1f", "31"},
        {"1F", "31"},
        {"0", "0"},
        {"0x0000", "0"},
        {"", "0"},
        {"1g", "16"},  // a non-hex character counts as 0
        {std::string(64, 'F'), kMax78},
        {"0x00000001" + std::string(56, '0'), k2Pow224},
        {std::string(99, 'f'),
         "161390617380431786853494948250188242145606612051826469551916209783790476376052574664352834580008614464743948248296718335"},
    };
    for (const auto& [hex, dec] : cases) {
        char out[VEKO_MISC_DEC_LEN] = {};
        EXPECT_EQ(strHextoDecimalNumber(hex.c_str(), out), 0) << hex;
        EXPECT_EQ(out, dec) << hex;
    }
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200; ++i) {
        // Shifting by a random 0..63 bits spreads the values over every bit length, from full
        // 64-bit down to 0 or 1.
        const uint64_t v = rng() >> (rng() % 64);
        char hex[2 + 16 + 1];
        char out[VEKO_MISC_DEC_LEN];
        veko_misc_u64_to_str(hex, v, 1, 16);
        ASSERT_EQ(strHextoDecimalNumber(hex, out), 0);
        ASSERT_EQ(out, std::to_string(v)) << hex;
    }

    // 100 digits are refused, and the output keeps its earlier text, so nothing is written on
    // failure.
    char out[VEKO_MISC_DEC_LEN] = "untouched";
    EXPECT_EQ(strHextoDecimalNumber(std::string(100, '1').c_str(), out), -1);
    EXPECT_STREQ(out, "untouched");
    char small[3];
    EXPECT_EQ(strHextoDecimalNumber("0x3e8", small), -1);  // 1000 needs 5 bytes
}

TEST(MiscBigNumber, Division) {
    constexpr uint64_t kUntouched = 0x5555;
    struct Case {
        std::string dividend;
        std::string divisor;
        int ret;
        uint64_t quotient;
    };
    // The quotient is a floor. kMax78 / 2^224 is 2^32 - 1, and kMax78 / 2^193 is 2^63 - 1.
    // Quotients above 2^64 - 1 are clamped to UINT64_MAX. A dividend with fewer digits than the
    // divisor, a zero or empty divisor, a non-digit or a 100-digit number all return -1 and leave
    // q as it was.
    const Case cases[] = {
        {"7", "12", -1, kUntouched},
        {"12", "7", 0, 1},
        {"7", "7", 0, 1},
        {"0", "5", 0, 0},
        {"1000000", "1000", 0, 1000},
        {"9999999999", "99999", 0, 100001},
        {"00012", "3", 0, 4},
        {kMax78, k2Pow224, 0, 4294967295ULL},
        {kMax78, "12554203470773361527671578846415332832204710888928069025792", 0,
         9223372036854775807ULL},  // 2^193
        {"18446744073709551615", "1", 0, UINT64_MAX},
        {"18446744073709551616", "1", 0, UINT64_MAX},  // clamped
        {kMax78, "1", 0, UINT64_MAX},
        {"12", "0", -1, kUntouched},
        {"12", "", -1, kUntouched},
        {"12a", "3", -1, kUntouched},
        {std::string(100, '9'), "3", -1, kUntouched},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dividend + " / " + c.divisor);
        uint64_t q = kUntouched;
        EXPECT_EQ(bigIntegerDiv(c.dividend.c_str(), c.divisor.c_str(), &q), c.ret);
        EXPECT_EQ(q, c.quotient);
    }
    std::mt19937_64 rng(5);
    for (int i = 0; i < 300; ++i) {
        const uint64_t a = rng() >> (rng() % 64);
        // OR-ing in 1 makes the divisor odd, so it is never zero.
        const uint64_t b = (rng() >> (rng() % 64)) | 1;
        uint64_t q = kUntouched;
        const int ret = bigIntegerDiv(std::to_string(a).c_str(), std::to_string(b).c_str(), &q);
        // The random sweep expects -1 whenever the divisor has more decimal digits than the
        // dividend, and exact u64 division otherwise.
        if (std::to_string(b).size() > std::to_string(a).size()) {
            ASSERT_EQ(ret, -1);
        } else {
            ASSERT_EQ(ret, 0);
            ASSERT_EQ(q, a / b) << a << " / " << b;
        }
    }
}

// The whole binary logs into a file of its own in /tmp/log (the build folder's
// test-logs/misc, tests/on-host), so the exact log lines can be read back; its settings file
// sits in a temporary folder.
class LogToTempDir : public ::testing::Environment {
public:
    // Runs once before any test: it makes the folder, writes a settings file naming the shared log
    // with level 2, and loads it through hwkit.
    void SetUp() override {
        char templ[] = "/tmp/misc-test-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
        dir = templ;
        log = "/tmp/log/misc-test.log";
        std::ofstream(dir + "/cfg_log.txt") << "file=" << log << "\nlevel=2\n";
        ASSERT_EQ(hwkit_log_cfg_analysis((dir + "/cfg_log.txt").c_str()), 0);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string dir;
    std::string log;
};

// Registered during static initialisation, before main runs the tests. gtest owns the object; the
// pointer is kept so fixtures can find the log path.
LogToTempDir* const g_logEnv =
    static_cast<LogToTempDir*>(::testing::AddGlobalTestEnvironment(new LogToTempDir));

class DifficultyTest : public ::testing::Test {
protected:
    // Each difficulty test deletes the shared log first, so the lines it counts are its own.
    void SetUp() override { std::filesystem::remove(g_logEnv->log); }

    static std::string log_text() {
        std::ifstream in(g_logEnv->log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

TEST_F(DifficultyTest, ConvertsEachNewBoundaryOnce) {
    struct Case {
        std::string target;
        uint64_t difficulty;
    };
    // The difficulty is floor((2^256 - 1) / target), clamped to UINT64_MAX. For example,
    // 0xffff0000 followed by 48 zero digits is 0xffff * 2^208, and 2^48 / 65535 floors to
    // 4295032833. A target of 1 clamps, and all 'f' gives 1.
    const Case cases[] = {
        {"0x00000001" + std::string(56, '0'), 4294967295ULL},
        {"0x" + std::string(63, '0') + "1", UINT64_MAX},
        {"0x" + std::string(64, 'f'), 1},
        {"0x00000000ffff0000" + std::string(48, '0'), 4295032833ULL},
    };
    std::array<uint8_t, 32> last{};
    uint64_t difficultVal = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::array<uint8_t, 32> boundary{};
        ASSERT_EQ(veko_misc_str_to_hex_buffer(c.target.c_str(), boundary.data(), boundary.size()), 0);
        // On a boundary that differs from last, the call converts the text, stores the value and
        // copies the boundary into last.
        EXPECT_EQ(veko_misc_difficulty(boundary.data(), c.target.c_str(), last.data(), &difficultVal), 0);
        EXPECT_EQ(difficultVal, c.difficulty);
        EXPECT_EQ(last, boundary);
        // The same boundary again is not converted: a different text would give another value.
        EXPECT_EQ(veko_misc_difficulty(boundary.data(), "0x1", last.data(), &difficultVal), 0);
        EXPECT_EQ(difficultVal, c.difficulty);
    }

    const std::string text = log_text();
    // The first conversion logs, in this order: the decimal of 2^256 - 1, the decimal of the
    // target, the quotient, then two labelled result lines. Each search starts where the last one
    // matched, which enforces the order.
    const std::string lines[] = {"] ####################" + kMax78 + "\n",
                                 "] ####################" + k2Pow224 + "\n",
                                 "] 4294967295\n",
                                 "] diffcultNum = 4294967295\n",
                                 "] **********difficultVal************** = 4294967295\n"};
    size_t at = 0;
    for (const auto& line : lines) {
        at = text.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
    size_t conversions = 0;
    for (size_t p = text.find("**********difficultVal"); p != std::string::npos;
         p = text.find("**********difficultVal", p + 1)) {
        ++conversions;
    }
    // One result line per case proves that none of the repeated calls converted again.
    EXPECT_EQ(conversions, std::size(cases));
}

TEST_F(DifficultyTest, RefusesZeroBoundaryAndBadTargets) {
    std::array<uint8_t, 32> last{};
    last[0] = 0x77;
    uint64_t difficultVal = 123;
    const std::array<uint8_t, 32> zero{};
    // A zero boundary is refused before last is touched.
    EXPECT_EQ(veko_misc_difficulty(zero.data(), ("0x" + std::string(64, '0')).c_str(), last.data(), &difficultVal), -1);
    EXPECT_EQ(last[0], 0x77);
    std::array<uint8_t, 32> one{};
    one[31] = 1;
    // The boundary is new, but the 101-digit target is too long to convert, so the call fails and
    // keeps the earlier difficulty.
    EXPECT_EQ(veko_misc_difficulty(one.data(), ("0x" + std::string(100, '0') + "1").c_str(), last.data(), &difficultVal), -1);
    EXPECT_EQ(difficultVal, 123u);
    EXPECT_EQ(veko_misc_difficulty(nullptr, "0x1", last.data(), &difficultVal), -1);
}

}  // namespace
