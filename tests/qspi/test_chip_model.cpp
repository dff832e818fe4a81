// The chip model's description: faults from board.json, faults changed while a board
// runs, and the register set the chips answer with.
#include "hwdir_fixture.h"

#include <fstream>

namespace {

// Chips are indexed qspi * 4 + cs in the status "chips" array, so qspi 11, cs 3 reads element 47.
const cJSON* chip_faults(const cJSON* status, int qspi, int cs) {
    return json_at(cJSON_GetArrayItem(json_at(status, "chips"), qspi * 4 + cs), "faults");
}

// Joins each element's valueint with a trailing space, so [3, 7] gives "3 7 " and a missing array
// gives "".
std::string numbers(const cJSON* arr) {
    std::string out;
    for (const cJSON* e = arr != nullptr ? arr->child : nullptr; e != nullptr; e = e->next)
        out += std::to_string(e->valueint) + " ";
    return out;
}

TEST(ChipModel, BoardFileFaultsReachTheirChips) {
    TempHwdir hw;
    std::ofstream(hw.path() + "/board.json")
        << R"({"board_ver": 0, "faults": [
               {"qspi": 11, "cs": 3, "bad": [7, 3], "stuck": [9], "weak": [{"array": 5, "frames": 10}],
                "flagged": [40], "id_fail": 2, "pll_nolock": true},
               {"qspi": 0, "cs": 1, "absent": true},
               {"qspi": 4, "cs": 2, "frame_hang": true, "irq_fail": true}]})";
    ASSERT_EQ(hwmodel::model_create(hw.path()), 0);
    CJsonPtr status = model_status(hw.path());
    ASSERT_TRUE(status);
    EXPECT_EQ(json_num(status.get(), "board", "board_ver"), 0);
    const cJSON* f = chip_faults(status.get(), 11, 3);
    // The file lists bad as [7, 3], but the status reports it sorted.
    EXPECT_EQ(numbers(json_at(f, "bad")), "3 7 ");
    EXPECT_EQ(numbers(json_at(f, "stuck")), "9 ");
    EXPECT_EQ(numbers(json_at(f, "flagged")), "40 ");
    EXPECT_EQ(json_num(cJSON_GetArrayItem(json_at(f, "weak"), 0), "frames"), 10);
    EXPECT_EQ(json_num(f, "id_fail"), 2);
    EXPECT_EQ(json_num(f, "pll_nolock"), 1);
    // Faults that the file leaves out for a chip read back as 0.
    EXPECT_EQ(json_num(f, "frame_hang"), 0);
    EXPECT_EQ(json_num(chip_faults(status.get(), 4, 2), "frame_hang"), 1);
    EXPECT_EQ(json_num(chip_faults(status.get(), 4, 2), "irq_fail"), 1);
    const cJSON* chips = json_at(status.get(), "chips");
    // Element 1 is qspi 0, cs 1, which the file marks absent; element 2 is a neighbour with no
    // entry, so it stays populated.
    EXPECT_EQ(json_num(cJSON_GetArrayItem(chips, 1), "populated"), 0);
    EXPECT_EQ(json_num(cJSON_GetArrayItem(chips, 2), "populated"), 1);

    // Setting a chip's faults to "{}" clears everything the board file gave it, not just the keys
    // named.
    ASSERT_EQ(hwmodel::model_set_chip_fault(hw.path(), 11, 3, "{}"), 0);
    ASSERT_EQ(hwmodel::model_set_chip_fault(hw.path(), 0, 1, R"({"bad": [383]})"), 0);
    status = model_status(hw.path());
    EXPECT_EQ(numbers(json_at(chip_faults(status.get(), 11, 3), "bad")), "");
    EXPECT_EQ(numbers(json_at(chip_faults(status.get(), 0, 1), "bad")), "383 ");
    // The new spec for qspi 0, cs 1 has no "absent" key, so the chip counts as populated again.
    EXPECT_EQ(json_num(cJSON_GetArrayItem(json_at(status.get(), "chips"), 1), "populated"), 1);
}

TEST(ChipModel, BadFaultsAreRefused) {
    const char* specs[] = {
        R"({"bad": [384]})", R"({"bad": [-1]})", R"({"id_fail": 5})", R"({"weak": [{"array": 2}]})",
        R"({"absent": 1})", R"({"frame_hang": 1})", R"({"irq_fail": "yes"})", R"({"stuk": [3]})", R"([1])",
        "not json",
    };
    TempHwdir hw;
    ASSERT_EQ(hwmodel::model_create(hw.path()), 0);
    // Each spec breaks one rule: a bad number past 383 or below 0, id_fail 5, a weak entry without
    // frames, a number where true/false is needed, a misspelled key, a non-object, or text that is
    // not JSON.
    for (const char* spec : specs) EXPECT_EQ(hwmodel::model_set_chip_fault(hw.path(), 2, 2, spec), -1) << spec;
    EXPECT_EQ(hwmodel::model_set_chip_fault(hw.path(), 12, 0, "{}"), -1);
    // board_ver 2 is refused, though 0 is accepted.
    EXPECT_EQ(hwmodel::model_set_board_ver(hw.path(), 2), -1);

    const char* files[] = {
        R"({"faults": [{"qspi": 12, "cs": 0, "bad": [1]}]})",
        R"({"faults": [{"qspi": 1, "cs": 0, "bad": [400]}]})",
        R"({"board_ver": 3})",
    };
    // A fresh directory for each file keeps one failed create from affecting the next, and one bad
    // entry fails the whole create.
    for (const char* file : files) {
        TempHwdir other;
        std::ofstream(other.path() + "/board.json") << file;
        EXPECT_EQ(hwmodel::model_create(other.path()), -1) << file;
    }
}

}  // namespace
