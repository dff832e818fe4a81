// Key=value splitting shared by hwkit_cfg_str_to_kv and the log settings reader.
#pragma once

#include <string_view>

namespace hwkit {

// Splits line at the first '='; key and value are trimmed of blanks (space, tab, CR, LF).
// False when there is no '=' or the key is empty. The views point into line.
bool kv_split(std::string_view line, std::string_view& key, std::string_view& value);

// The text with blanks (space, tab, CR, LF) removed at both ends.
std::string_view kv_trim(std::string_view text);

}  // namespace hwkit
