// The board model's backend face, used by the boardsim command.
#pragma once

#include <string>
#include <string_view>

namespace hwmodel {

// Creates the hardware files of a new board in hwdir (state file, DAG memory image,
// board.json with defaults). Existing files are kept. 0 / -1.
int model_create(const std::string& hwdir);

// The whole hardware state as a JSON document. 0 / -1.
int model_status_json(const std::string& hwdir, std::string& out);

// Records a board event ("reboot", "flash_unlock") in the state. 0 / -1.
int model_record_event(const std::string& hwdir, std::string_view event);

}  // namespace hwmodel
