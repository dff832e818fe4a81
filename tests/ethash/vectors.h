// Reference data of the Ethash tests: JSON files of ETHASH_VECTORS_DIR, hex texts, light
// caches built once per test binary, and what the library reports to its caller.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ethash.h"
#include "owners.h"

using Bytes = std::vector<uint8_t>;

// The parsed file (null with a test failure when it cannot be read).
CJsonPtr load_vectors(const std::string& name);

// Hex text, with or without "0x", to bytes; and bytes to lower-case hex without "0x".
Bytes from_hex(const char* hex);
std::string to_hex(const uint8_t* data, size_t size);
inline std::string to_hex(const Bytes& b) {
    return to_hex(b.data(), b.size());
}
std::string strip_0x(const char* hex);

// cJSON accessors that tolerate a missing member (empty text, 0).
const char* json_str(const cJSON* obj, const char* key);
int json_int(const cJSON* obj, const char* key);

// The light cache of an epoch, built on first use and kept for the rest of the run.
const Bytes& light_cache_of(int epoch);
int light_cache_items(const Bytes& cache);

// Collects what the library reports through reporter(): the progress values in order and
// the error lines as one text.
class Reports {
public:
    Reports()
        : reporter_{[](void* user, double percent) { static_cast<Reports*>(user)->progress.push_back(percent); },
                    [](void* user, const char* text) { static_cast<Reports*>(user)->errors += text; }, this} {}
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    const ethash_reporter* reporter() const { return &reporter_; }

    std::vector<double> progress;
    std::string errors;

private:
    ethash_reporter reporter_;
};
