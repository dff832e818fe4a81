/*
 * Table tests of hwkit_cfg_str_to_kv. It splits a line at its first '=', trims spaces, tabs and
 * line ends on both sides, and finds no pair when there is no '=' or the key is empty. It cuts
 * both the key and the value to 49 characters. Every case expects both buffers to hold terminated
 * strings afterwards, empty when there is no pair; a null line or a null buffer yields 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hwkit.h"

namespace {

struct KvCase {
    const char* line;
    int pair;
    std::string key;
    std::string value;
};

TEST(CfgStrToKv, SplitsTrimsAndBounds) {
    const std::string long50(50, 'k');
    const std::string long49(49, 'k');
    // With 50 key characters and 60 value characters, both come back cut to 49.
    const std::string line = long50 + " = " + std::string(60, 'v') + "\r\n";
    const KvCase cases[] = {
        {"level=3", 1, "level", "3"},
        {"  file \t=\t /tmp/a.log  \r\n", 1, "file", "/tmp/a.log"},
        {"url=stratum+tcp://a=b", 1, "url", "stratum+tcp://a=b"},  // split at the first '='
        {"empty=", 1, "empty", ""},
        {"key =  \n", 1, "key", ""},
        {"no equals sign\n", 0, "", ""},
        {"", 0, "", ""},
        {"=value", 0, "", ""},
        {"  \t = value", 0, "", ""},
        {line.c_str(), 1, long49, std::string(49, 'v')},
    };
    for (const KvCase& c : cases) {
        char key[HWKIT_KV_LEN];
        char value[HWKIT_KV_LEN];
        // The buffers are filled with 'X' first, so a case passes only if the function writes a
        // terminated string, an empty one included.
        std::memset(key, 'X', sizeof key);
        std::memset(value, 'X', sizeof value);
        SCOPED_TRACE(c.line);
        // Only whether the return is nonzero is compared.
        EXPECT_EQ(hwkit_cfg_str_to_kv(c.line, key, value) != 0, c.pair != 0);
        EXPECT_EQ(key, c.key);
        EXPECT_EQ(value, c.value);
    }
}

TEST(CfgStrToKv, NullArgumentsYieldNoPair) {
    char key[HWKIT_KV_LEN];
    char value[HWKIT_KV_LEN];
    EXPECT_EQ(hwkit_cfg_str_to_kv(nullptr, key, value), 0);
    EXPECT_EQ(hwkit_cfg_str_to_kv("a=b", nullptr, value), 0);
    EXPECT_EQ(hwkit_cfg_str_to_kv("a=b", key, nullptr), 0);
}

}  // namespace
