// key=value line splitting.
#include <algorithm>
#include <cstring>

#include "hwkit.h"
#include "hwkit_kv.h"

namespace {

// Only these blank characters are trimmed from keys and values.
constexpr std::string_view kBlanks = " \t\r\n";

// Copies text into a buffer of HWKIT_KV_LEN bytes, cut to HWKIT_KV_LEN - 1 characters.
void copy_field(char* out, std::string_view text) {
    // Longer text is cut so that out[n] always has room for the terminator.
    const size_t n = std::min(text.size(), static_cast<size_t>(HWKIT_KV_LEN - 1));
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

}  // namespace

namespace hwkit {

std::string_view kv_trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    // All-blank or empty text yields an empty view rather than a bad substr.
    if (first == std::string_view::npos) return text.substr(text.size());
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Splits at the first '=', so "a = b=c" gives key "a" and value "b=c". It fails when there is no
// '=' or the trimmed key is empty. An empty value is accepted.
bool kv_split(std::string_view line, std::string_view& key, std::string_view& value) {
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = kv_trim(line.substr(0, eq));
    value = kv_trim(line.substr(eq + 1));
    return !key.empty();
}

}  // namespace hwkit

extern "C" int hwkit_cfg_str_to_kv(const char* line, char* key, char* value) {
    if (key == nullptr || value == nullptr) return 0;
    // Both outputs are cleared first, so a null line or a failed split returns 0 with empty
    // strings.
    key[0] = '\0';
    value[0] = '\0';
    if (line == nullptr) return 0;
    std::string_view k;
    std::string_view v;
    if (!hwkit::kv_split(line, k, v)) return 0;
    copy_field(key, k);
    copy_field(value, v);
    return 1;
}
