/*
 * Tests hwkit logging through LogFixture: settings are written and applied with configure, and
 * entries are read back from log_. The tests check that settings are refused line by line, that
 * defaults return when the file is missing, and that entries are filtered by level. Fragments
 * printed with continuation set to 1 join the open line, while a new entry always starts its own
 * line. Long text is cut, and rotation stays bounded. Threads keep whole lines, the CGI channel
 * never writes to the standard streams, log files stay inside /tmp/log or /mnt/log, and links are
 * not followed.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "hwkit.h"
#include "test_util.h"

namespace {

using LogSettingsTest = LogFixture;

// Counts the lines that contain part anywhere.
size_t count_lines_with(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.find(part) != std::string::npos;
    }));
}

TEST_F(LogSettingsTest, AppliesValidValuesAndRefusesInvalidOnes) {
    struct Case {
        const char* settings;
        const char* shown;  // hwkit_log_cfg_print after "file <log>, "
        size_t refused;
    };
    // Case 2 has six refused lines: level 4, max_size below 4096, rotate 10, console 2, job_printk
    // -1 and int_printk "1x". Case 3 refuses five lines, while the later max_size=65536 still
    // applies.
    const Case cases[] = {
        {"level = 3\r\nmax_size=8192\nrotate=1\n# console=1\n\n  console=0\njob_printk=1\nint_printk=1\n",
         "max_size 8192, rotate 1, console 0, job_printk 1, int_printk 1", 0},
        {"level=4\nmax_size=4095\nrotate=10\nconsole=2\njob_printk=-1\nint_printk=1x\n",
         "max_size 1048576, rotate 2, console 0, job_printk 0, int_printk 0", 6},
        {"max_size=67108865\nlevel=\nfile=relative.log\nbogus=1\njust text\nmax_size=65536\n",
         "max_size 65536, rotate 2, console 0, job_printk 0, int_printk 0", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Each case starts from level 2 and an empty log, so the refusal count comes from this
        // case alone.
        ASSERT_EQ(configure("level=2\n"), 0);
        std::filesystem::remove(log_);
        EXPECT_EQ(configure(c.settings), 0);
        // Refusals are logged under the settings in force while reading.
        EXPECT_EQ(count_lines_with(read_lines(log_), "log settings line"), c.refused);
        // level=2 is appended so that every case prints the same "level 2" prefix; the rest of the
        // printed line shows what the case's other settings left in force.
        configure(std::string(c.settings) + "level=2\n");
        hwkit_log_cfg_print();
        EXPECT_EQ(count_lines_with(read_lines(log_), "level 2, file " + log_ + ", " + c.shown), 1u);
    }
}

TEST_F(LogSettingsTest, MissingOrUnreadableFileGivesDefaultsAndMinusOne) {
    ASSERT_EQ(configure("job_printk=1\nint_printk=1\n"), 0);
    ASSERT_EQ(hwkit_log_get_job_printk(), 1);
    ASSERT_EQ(hwkit_log_get_int_printk(), 1);

    // A missing file returns -1 and also puts the printk flags back to 0.
    EXPECT_EQ(hwkit_log_cfg_analysis(dir_.file("missing.txt").c_str()), -1);
    EXPECT_EQ(hwkit_log_get_job_printk(), 0);
    EXPECT_EQ(hwkit_log_get_int_printk(), 0);

    ASSERT_EQ(configure("job_printk=1\n"), 0);
    // A folder counts as unreadable in the same way.
    EXPECT_EQ(hwkit_log_cfg_analysis(dir_.path().c_str()), -1);  // a folder
    EXPECT_EQ(hwkit_log_get_job_printk(), 0);

    ASSERT_EQ(configure("job_printk=1\n"), 0);
    // An empty or null path returns 0 but still resets to the defaults.
    EXPECT_EQ(hwkit_log_cfg_analysis(""), 0);
    EXPECT_EQ(hwkit_log_get_job_printk(), 0);
    ASSERT_EQ(configure("job_printk=1\n"), 0);
    EXPECT_EQ(hwkit_log_cfg_analysis(nullptr), 0);
    EXPECT_EQ(hwkit_log_get_job_printk(), 0);
}

using LogPrintTest = LogFixture;

TEST_F(LogPrintTest, FiltersByLevelAndJoinsFragments) {
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "first %d\n", 1);
    // At the default level 2, debug entries are hidden. Fragments printed with continuation 1
    // append to the open line, and a hidden debug fragment is dropped from it.
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 0, "hidden\n");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "array:");
    for (int i = 0; i < 3; ++i) hwkit_log_print(HWKIT_LOG_INFO, 1, 0, " %d", i);
    hwkit_log_print(HWKIT_LOG_DEBUG, 1, 0, " hidden");
    hwkit_log_print(HWKIT_LOG_INFO, 1, 0, "\n");
    // Level 3 shows debug entries and level 1 hides info, so exactly three lines remain.
    ASSERT_EQ(configure("level=3\n"), 0);
    hwkit_log_print(HWKIT_LOG_DEBUG, 0, 1, "debug shown\n");
    ASSERT_EQ(configure("level=1\n"), 0);
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "info hidden\n");

    const auto lines = read_lines(log_);
    ASSERT_EQ(lines.size(), 3u);
    // The timestamp is YYYY-MM-DD HH:MM:SS.mmm followed by a space.
    const std::string stamp = R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + R"(\[E\] first 1$)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(stamp + R"(\[I\] array: 0 1 2$)"))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + R"(\[D\] debug shown$)"))) << lines[2];
}

// An entry whose text has no line end must not swallow the next entry's prefix.
TEST_F(LogPrintTest, NewEntryStartsOnItsOwnLine) {
    // Even without a line end, the next entry starts a new line, and " continued" joins "next"
    // rather than the first entry.
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "no line end");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "next");
    hwkit_log_print(HWKIT_LOG_INFO, 1, 0, " continued\n");
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "last\n");

    const auto lines = read_lines(log_);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].ends_with("[E] no line end")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("[I] next continued")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with("[I] last")) << lines[2];
}

TEST_F(LogPrintTest, LongMessageIsCutWithMarker) {
    // 5000 characters are more than an entry can hold, so the line must end with the marker and
    // stay under 4096 bytes.
    const std::string longText(5000, 'a');
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "%s\n", longText.c_str());
    hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "next\n");
    const auto lines = read_lines(log_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_LT(lines[0].size(), 4096u);
    EXPECT_TRUE(lines[0].ends_with("aaa...[truncated]")) << lines[0].substr(lines[0].size() - 30);
    EXPECT_TRUE(lines[1].ends_with("[I] next"));
}

TEST_F(LogPrintTest, RotationKeepsBoundedFilesAndNewestEntries) {
    // The log file, or its i-th rotated copy.
    const auto rotated = [this](int i) {
        std::string name = log_;
        if (i != 0) {
            name += '.';
            name += std::to_string(i);
        }
        return name;
    };
    // Rotate counts of 0, 2 and 9 each need copies .1 through .keep, each no larger than 4096
    // bytes, and none numbered keep + 1.
    for (const int keep : {0, 2, 9}) {
        SCOPED_TRACE(keep);
        for (int i = 0; i <= 10; ++i) std::filesystem::remove(rotated(i));
        ASSERT_EQ(configure("max_size=4096\nrotate=" + std::to_string(keep) + "\n"), 0);
        // One entry is about 24 timestamp bytes + "[I] " + "entry 000 " + 80 dashes + newline =
        // 119 bytes, so 500 entries come to about 59500 bytes.
        const std::string pad(80, '-');
        constexpr int kEntries = 500;  // more than ten files of 4096 bytes
        for (int i = 0; i < kEntries; ++i) hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "entry %03d %s\n", i, pad.c_str());

        std::vector<std::string> entries;  // oldest kept file first
        // The highest-numbered copy is read first and the live file last, which puts the entries
        // oldest first.
        for (int i = keep; i >= 0; --i) {
            const std::string name = rotated(i);
            ASSERT_TRUE(std::filesystem::exists(name)) << name;
            EXPECT_LE(std::filesystem::file_size(name), 4096u) << name;
            for (const auto& l : read_lines(name)) entries.push_back(l);
        }
        EXPECT_FALSE(std::filesystem::exists(log_ + "." + std::to_string(keep + 1)));
        ASSERT_FALSE(entries.empty());
        // The kept entries are the newest ones, complete and in order.
        const int first = kEntries - static_cast<int>(entries.size());
        EXPECT_GT(first, 0);
        for (size_t k = 0; k < entries.size(); ++k) {
            char want[16];
            std::snprintf(want, sizeof want, "entry %03d ", first + static_cast<int>(k));
            ASSERT_NE(entries[k].find(want), std::string::npos) << entries[k];
        }
    }
}

TEST_F(LogPrintTest, ConcurrentEntriesStayWhole) {
    const std::string pad(100, 'x');
    std::vector<std::thread> threads;
    // Four threads of 250 entries give 1000 lines; every line must match one whole entry, so no
    // two entries interleave.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &pad] {
            for (int i = 0; i < 250; ++i) hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "t%d e%d %s\n", t, i, pad.c_str());
        });
    }
    for (auto& th : threads) th.join();
    const auto lines = read_lines(log_);
    EXPECT_EQ(lines.size(), 1000u);
    const std::regex entry(R"(^[-0-9]+ [:.0-9]+ \[I\] t\d e\d+ x{100}$)");
    for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, entry)) << l;
}

// Sends standard output and standard error to files while alive.
class StdCapture {
public:
    StdCapture(const std::string& out, const std::string& err) {
        // Flushing first sends buffered output to the real streams instead of the capture files.
        std::fflush(stdout);
        std::fflush(stderr);
        savedOut_ = ::dup(STDOUT_FILENO);
        savedErr_ = ::dup(STDERR_FILENO);
        redirect(out, STDOUT_FILENO);
        redirect(err, STDERR_FILENO);
    }
    ~StdCapture() {
        ::dup2(savedOut_, STDOUT_FILENO);
        ::dup2(savedErr_, STDERR_FILENO);
        ::close(savedOut_);
        ::close(savedErr_);
    }

private:
    static void redirect(const std::string& path, int target) {
        // O_TRUNC empties the file, so each capture shows only what was written during it.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, target);
        ::close(fd);
    }
    int savedOut_;
    int savedErr_;
};

TEST_F(LogPrintTest, CgiChannelNeverReachesStandardStreams) {
    const std::string out = dir_.file("stdout");
    const std::string err = dir_.file("stderr");
    // A folder at the log's path makes the log file impossible to open.
    const std::string folder = log_ + ".d";  // a folder where the log file should be
    std::filesystem::create_directory(folder);
    struct Case {
        std::string settings;
        int channel;
        bool inFile;
        bool onStderr;
    };
    const Case cases[] = {
        {"console=1\n", HWKIT_LOG_CHANNEL_CGI, true, false},
        {"console=1\n", HWKIT_LOG_CHANNEL_DAEMON, true, true},
        {"console=0\n", HWKIT_LOG_CHANNEL_DAEMON, true, false},
        // The log file cannot be opened: the daemon falls back to stderr, the CGI stays silent.
        {"file=" + folder + "\n", HWKIT_LOG_CHANNEL_CGI, false, false},
        {"file=" + folder + "\n", HWKIT_LOG_CHANNEL_DAEMON, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings + " channel " + std::to_string(c.channel));
        std::filesystem::remove(log_);
        ASSERT_EQ(configure(c.settings), 0);
        {
            StdCapture capture(out, err);
            hwkit_log_print(HWKIT_LOG_ERROR, 0, c.channel, "message %d\n", 7);
        }
        // No case may write anything to standard output.
        EXPECT_EQ(read_file(out), "");
        EXPECT_EQ(read_file(log_).find("message 7\n") != std::string::npos, c.inFile);
        EXPECT_EQ(read_file(err).find("message 7\n") != std::string::npos, c.onStderr);
    }
    std::filesystem::remove(folder);
}

// Log files live only directly in /tmp/log or /mnt/log: anything else is refused and the
// earlier file stays in force.
TEST_F(LogSettingsTest, LogFileOnlyInTheLogFolders) {
    struct Case {
        std::string file;
        bool accepted;
    };
    // The sub folder exists, so the nested case is refused because of its depth, not because its
    // folder is missing.
    std::filesystem::create_directories("/tmp/log/sub");
    const Case cases[] = {
        {"/tmp/log/other.log", true},
        {"/mnt/log/other.log", true},  // the folder is made when missing
        {"/mnt/persist.json", false},
        {"/tmp/other.log", false},
        {"/tmp/log/sub/other.log", false},
        {"/tmp/log/../other.log", false},
        {"/tmp/log/..", false},
        {"/tmp/log/", false},
        {"/tmp/logs/other.log", false},
        {"/mnt/log", false},
        {"tmp/log/other.log", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Each case starts from empty settings, so a refusal is written to log_.
        ASSERT_EQ(configure(""), 0);  // refusals are logged under the settings in force
        std::filesystem::remove(log_);
        std::error_code ec;
        std::filesystem::remove(c.file, ec);
        ASSERT_EQ(configure("file=" + c.file + "\n"), 0);
        hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "entry\n");
        const std::string mine = read_file(log_);
        EXPECT_EQ(count_lines_with(read_lines(log_), "log settings line 2: invalid file"), c.accepted ? 0u : 1u);
        // An accepted file takes the entry away from log_; a refused one leaves it there.
        EXPECT_EQ(mine.find("entry\n") == std::string::npos, c.accepted) << mine;
        EXPECT_EQ(read_file(c.file).find("entry\n") != std::string::npos, c.accepted);
        if (c.accepted) std::filesystem::remove(c.file);
    }
    std::filesystem::remove("/tmp/log/sub");
}

// The settings the review used to make rotation remove a file of the board: the file is
// refused and the rotation only ever renames or removes files in the log folder.
TEST_F(LogPrintTest, RotationNeverTouchesAFileOutsideTheLogFolders) {
    const std::string precious = "/mnt/persist.json";
    write_file(precious, "{\"irq3-4\":{\"abort\":1}}");
    // The 200 entries of over 100 bytes each go past 4096 and force rotation with nothing kept;
    // because the file is refused, only log_ rotates and the named file keeps its content.
    ASSERT_EQ(configure("file=" + precious + "\nmax_size=4096\nrotate=0\n"), 0);
    const std::string pad(100, '-');
    for (int i = 0; i < 200; ++i) hwkit_log_print(HWKIT_LOG_INFO, 0, 0, "entry %d %s\n", i, pad.c_str());
    EXPECT_EQ(read_file(precious), "{\"irq3-4\":{\"abort\":1}}");
    EXPECT_LE(std::filesystem::file_size(log_), 4096u);
    std::filesystem::remove(precious);
}

// A link in place of the log file or of a log folder is never followed: the entries of the
// daemons then go to standard error, and the link's target stays as it was.
TEST_F(LogPrintTest, LinksAreNotFollowed) {
    const std::string target = dir_.file("target");
    const std::string err = dir_.file("stderr");
    const std::string linkedLog = log_ + ".link";
    struct Case {
        const char* what;
        std::string file;                 // the log file the settings name
        std::function<void()> plant;      // puts the link in place
        std::function<void()> cleanUp;
    };
    const Case cases[] = {
        {"log file is a link", linkedLog, [&] { std::filesystem::create_symlink(target, linkedLog); },
         [&] { std::filesystem::remove(linkedLog); }},
        {"log folder is a link", "/mnt/log/x.log",
         [&] {
             // /mnt/log becomes a link into dir_, so following it would create dir_/x.log, which
             // is checked below.
             std::filesystem::remove_all("/mnt/log");
             std::filesystem::create_symlink(dir_.path(), "/mnt/log");
         },
         [&] { std::filesystem::remove("/mnt/log"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(target, "kept");
        c.plant();
        ASSERT_EQ(configure("file=" + c.file + "\n"), 0);
        {
            StdCapture capture(dir_.file("stdout"), err);
            hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_DAEMON, "message %d\n", 8);
        }
        EXPECT_EQ(read_file(target), "kept");
        EXPECT_FALSE(std::filesystem::exists(dir_.file("x.log")));
        EXPECT_NE(read_file(err).find("message 8\n"), std::string::npos);
        c.cleanUp();
    }

    // The log file replaced by a link while it is in use.
    ASSERT_EQ(configure("file=" + linkedLog + "\n"), 0);
    // This first entry goes to the real file; the file is then swapped for a link, and the next
    // entry must go to standard error instead of the link's target.
    hwkit_log_print(HWKIT_LOG_ERROR, 0, 0, "before\n");
    ASSERT_NE(read_file(linkedLog).find("before\n"), std::string::npos);
    std::filesystem::remove(linkedLog);
    write_file(target, "kept");
    std::filesystem::create_symlink(target, linkedLog);
    {
        StdCapture capture(dir_.file("stdout"), err);
        hwkit_log_print(HWKIT_LOG_ERROR, 0, HWKIT_LOG_CHANNEL_DAEMON, "after\n");
    }
    EXPECT_EQ(read_file(target), "kept");
    EXPECT_NE(read_file(err).find("after\n"), std::string::npos);
    std::filesystem::remove(linkedLog);
}

}  // namespace
