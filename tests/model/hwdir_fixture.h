// A fresh hardware folder per test under the build tree, and the model's status as JSON.
#pragma once

#include "model.h"
#include "owners.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TempHwdir {
public:
    TempHwdir() {
        std::filesystem::create_directories(MODEL_TEST_TMP);
        std::string tmpl = std::string(MODEL_TEST_TMP) + "/hw-XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
    }
    ~TempHwdir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    TempHwdir(const TempHwdir&) = delete;
    TempHwdir& operator=(const TempHwdir&) = delete;
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The status document of the board in hwdir (null when it cannot be read).
inline CJsonPtr model_status(const std::string& hwdir) {
    std::string text;
    if (hwmodel::model_status_json(hwdir, text) != 0) return nullptr;
    return CJsonPtr(cJSON_Parse(text.c_str()));
}

// The member at a path of names ("driver", "jobs"), or null.
template <typename... Names>
const cJSON* json_at(const cJSON* root, Names... names) {
    const cJSON* item = root;
    ((item = item != nullptr ? cJSON_GetObjectItemCaseSensitive(item, names) : nullptr), ...);
    return item;
}

// The number at a path of names; -1e9 when absent or not a number.
template <typename... Names>
double json_num(const cJSON* root, Names... names) {
    const cJSON* item = json_at(root, names...);
    return cJSON_IsNumber(item) ? item->valuedouble : -1e9;
}
