/*
 * Shared helpers for the ethash tests: JSON vector files are read from ETHASH_VECTORS_DIR and
 * parsed with cJSON, and byte buffers are converted to and from lower-case hex. The typed getters
 * return "" or 0 for a missing or mistyped key, so a bad vector file shows up as failed
 * comparisons rather than a crash. light_cache_of builds each epoch's light cache once per process
 * and hands out references to it, and light_cache_items turns a cache's byte length back into its
 * item count.
 */
#include "vectors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "ethash.h"

namespace {

// A file that cannot be opened gives an empty string here, not an error; load_vectors then reports
// the null parse result.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

CJsonPtr load_vectors(const std::string& name) {
    const std::string path = std::string(ETHASH_VECTORS_DIR) + "/" + name;
    CJsonPtr json(cJSON_Parse(read_text(path).c_str()));
    EXPECT_NE(json, nullptr) << "cannot read " << path;
    return json;
}

std::string strip_0x(const char* hex) {
    std::string s = hex;
    // rfind with position 0 only tests for a leading prefix, so a "0x" further inside the string
    // is kept.
    return s.rfind("0x", 0) == 0 ? s.substr(2) : s;
}

Bytes from_hex(const char* hex) {
    const std::string s = strip_0x(hex);
    Bytes out(s.size() / 2);
    // Two hex characters per byte; because the size is s.size() / 2, an odd trailing character is
    // dropped.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoul(s.substr(2 * i, 2), nullptr, 16));
    return out;
}

std::string to_hex(const uint8_t* data, size_t size) {
    std::string s;
    char buf[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(buf, sizeof(buf), "%02x", data[i]);
        s += buf;
    }
    return s;
}

const char* json_str(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsString(item) ? item->valuestring : "";
}

int json_int(const cJSON* obj, const char* key) {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, key);
    return cJSON_IsNumber(item) ? item->valueint : 0;
}

const Bytes& light_cache_of(int epoch) {
    // std::map nodes do not move on insert, so references returned for earlier epochs stay valid
    // when later epochs are added.
    static std::map<int, Bytes> caches;
    auto it = caches.find(epoch);
    if (it != caches.end()) return it->second;
    const int items = ethash_calculate_light_cache_num_items(epoch);
    Bytes cache(get_light_cache_size(items));
    uint8_t seed[32];
    ethash_calculate_epoch_seed(epoch, seed);
    build_light_cache(cache.data(), items, seed, nullptr);
    return caches.emplace(epoch, std::move(cache)).first->second;
}

int light_cache_items(const Bytes& cache) {
    // For example, 262139 * 64 bytes gives back 262139 items.
    return static_cast<int>(cache.size() / ethash::light_cache::item_size);
}
