// The board's start-up list: one program per line, bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board_init.h"

namespace {

using Words = std::vector<std::string>;
using List = std::vector<Words>;

// "prog a a ..." with n words, as text and as words.
std::string line_of(size_t n) {
    // Builds "prog" followed by n - 1 copies of " a", so line_of(3) gives "prog a a"; words_of(n)
    // gives the matching word list, which is how the 16-word and 17-word cases are built.
    std::string line = "prog";
    for (size_t i = 1; i < n; ++i) {
        line += " a";
    }
    return line;
}
// Needs n of at least 1, because words[0] is overwritten with "prog".
Words words_of(size_t n) {
    Words words(n, "a");
    words[0] = "prog";
    return words;
}

TEST(StartupList, ParsesLinesAndRefusesOversizedOnes) {
    std::string nine;
    List eight;
    // Nine one-word lines p0..p8 go into the text but only p0..p7 into the expected list, because
    // the parser is expected to keep no more than eight programs.
    for (int i = 0; i < 9; ++i) {
        nine += "p" + std::to_string(i) + "\n";
        if (i < 8) {
            eight.push_back({"p" + std::to_string(i)});
        }
    }
    struct Case {
        const char* name;
        std::string text;
        List want;
    };
    const std::vector<Case> cases = {
        {"plain", "veko 1 12 4\n", {{"veko", "1", "12", "4"}}},
        {"comments and blanks", "# start-up\n\n   \n  lunet 1  # button daemon\n#x y\n", {{"lunet", "1"}}},
        {"tabs, CR, no final newline", "a\tb\r\nc", {{"a", "b"}, {"c"}}},
        {"comment glued to a word", "x#y z\n", {{"x"}}},
        {"16 words kept, 17 refused", line_of(16) + "\n" + line_of(17) + "\nnext\n", {words_of(16), {"next"}}},
        {"line over 256 characters refused", "long " + std::string(260, 'x') + "\nok\n", {{"ok"}}},
        {"at most 8 programs", nine, eight},
        {"empty", "", {}},
    };
    // The case name is streamed into the failure message, so a mismatch shows which input produced
    // it.
    for (const Case& c : cases) {
        EXPECT_EQ(boardinit::init_parse_startup(c.text), c.want) << c.name;
    }
}

}  // namespace
