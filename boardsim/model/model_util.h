// File helpers of the model.
#pragma once

#include "owners.h"

#include <string>

namespace hwmodel {

// Writes text to path through a temporary file in the same folder and a rename. 0 / -1.
int model_write_file(const std::string& path, const std::string& text);

// Reads path (at most maxLen bytes) into out: 0, 1 when it does not exist, -1 (logged)
// when it cannot be read or is longer.
int model_read_file(const std::string& path, size_t maxLen, std::string& out);

}  // namespace hwmodel
