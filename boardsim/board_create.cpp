// Creates a board's folders, its hardware files and its root-file overlay.
#include "board_create.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>

#include "model.h"
#include "owners.h"

// posix_spawnp is handed environ, so each tool started by run_tool inherits this process's
// environment, including the PATH that is searched for argv[0].
extern char** environ;

namespace boardcreate {
namespace {

namespace fs = std::filesystem;

// Creates path and any missing parents. An existing folder is no error for create_directories, so
// refreshing a board reuses its folders. Returns 0, or -1 with the reason on stderr.
int make_dir(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
        std::fprintf(stderr, "boardsim: cannot create %s: %s\n", path.c_str(), ec.message().c_str());
        return -1;
    }
    return 0;
}

// A random locally administered unicast MAC address, lower case with colons.
int random_mac(std::array<char, 18>& mac) {
    std::array<unsigned char, 6> octets{};
    // A short read is treated like an error. Either way no address is made and the caller gets -1.
    if (getrandom(octets.data(), octets.size(), 0) != static_cast<ssize_t>(octets.size())) {
        std::fprintf(stderr, "boardsim: getrandom failed: %s\n", std::strerror(errno));
        return -1;
    }
    // Clearing bit 0 of the first octet makes the address unicast, and setting bit 1 marks it
    // locally administered. For example, a random first octet 0xa7 becomes (0xa7 & 0xfc) | 0x02 =
    // 0xa6.
    octets[0] = static_cast<unsigned char>((octets[0] & 0xFC) | 0x02);
    // Six two-digit fields and five colons make 17 characters, so with the terminating NUL they
    // fill the 18-byte array exactly.
    std::snprintf(mac.data(), mac.size(), "%02x:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1],
                  octets[2], octets[3], octets[4], octets[5]);
    return 0;
}

// The board writes its flash and hardware folders while it runs: a link it left there
// is replaced, never followed.
int write_text(const fs::path& path, const char* text) {
    // Removing whatever sits at path lets the O_EXCL open succeed. If a link or file reappears
    // between the unlink and the open, O_EXCL refuses it instead of writing through it. The unlink
    // result is ignored because a missing file is the usual case.
    unlink(path.c_str());
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    const size_t len = std::strlen(text);
    // One write must store the whole text; a short write is reported as a failure, just like an
    // error.
    if (!fd || write(fd.get(), text, len) != static_cast<ssize_t>(len)) {
        std::fprintf(stderr, "boardsim: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

// Runs a program (no shell) and waits for it. 0 when it exited with status 0.
int run_tool(const char* const argv[]) {
    pid_t pid = -1;
    // posix_spawnp returns an error number rather than setting errno, hence strerror(rc). The
    // const_cast only matches its argv parameter type.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) {
        std::fprintf(stderr, "boardsim: cannot start %s: %s\n", argv[0], std::strerror(rc));
        return -1;
    }
    int status = 0;
    // A signal interrupting waitpid just restarts the wait. Any other waitpid error returns -1
    // with no message.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    // A tool killed by a signal fails as well. The number printed is the raw wait status, not the
    // exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "boardsim: %s failed (status %d)\n", argv[0], status);
        return -1;
    }
    return 0;
}

// A valid environment holding only ethaddr (mac_write is left unset: the board is
// as it leaves the production line before the tester gave it its address).
int create_env_image(const fs::path& hwdir) {
    const fs::path image = hwdir / ENV_IMAGE_NAME;
    // An existing image is kept as it is, so refreshing a board keeps its MAC address and any
    // variables written since.
    if (access(image.c_str(), F_OK) == 0) {
        return 0;
    }
    std::array<char, 18> mac{};
    if (random_mac(mac) != 0) {
        return -1;
    }
    std::array<char, 32> line{};
    // "ethaddr=" (8 characters) plus 17 for the address, plus the newline and the NUL, needs 27
    // bytes of the 32.
    std::snprintf(line.data(), line.size(), "ethaddr=%s\n", mac.data());
    const fs::path text = hwdir / "uboot-env.txt.tmp";
    // mkenvimage writes to a .tmp file, and the image only gets its final name through rename. A
    // failed run therefore never leaves a partial uboot-env.img, which the existence check above
    // would otherwise keep.
    const fs::path tmp = hwdir / "uboot-env.img.tmp";
    std::array<char, 16> size{};
    // With ENV_IMAGE_SIZE 0x10000 this gives the text "0x10000" for the -s option.
    std::snprintf(size.data(), size.size(), "0x%x", ENV_IMAGE_SIZE);
    const char* const argv[] = {"mkenvimage", "-s", size.data(), "-o", tmp.c_str(), text.c_str(), nullptr};
    unlink(tmp.c_str());  // mkenvimage follows a link
    // The tool runs only if the text file was written. The text file is removed afterwards in
    // either case.
    const int rc = (write_text(text, line.data()) == 0 && run_tool(argv) == 0) ? 0 : -1;
    unlink(text.c_str());
    if (rc != 0 || rename(tmp.c_str(), image.c_str()) != 0) {
        std::fprintf(stderr, "boardsim: cannot create the boot environment %s\n", image.c_str());
        unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// The rootfs is the firmware image: replaced as a whole from the template.
int install_rootfs(const fs::path& dir, const fs::path& template_dir) {
    const fs::path src = template_dir / "etc";
    const fs::path dst = dir / "rootfs" / "etc";
    std::error_code ec;
    if (!fs::is_directory(src, ec)) {
        std::fprintf(stderr, "boardsim: rootfs template %s missing\n", src.c_str());
        return -1;
    }
    // remove_all on a missing dst is no error, so a new board passes here. Clearing first means
    // files dropped from the template do not survive a refresh.
    fs::remove_all(dst, ec);
    if (ec) {
        std::fprintf(stderr, "boardsim: cannot clear %s: %s\n", dst.c_str(), ec.message().c_str());
        return -1;
    }
    if (make_dir(dst) != 0) {
        return -1;
    }
    fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "boardsim: cannot copy %s to %s: %s\n", src.c_str(), dst.c_str(),
                     ec.message().c_str());
        return -1;
    }
    return 0;
}

}  // namespace

int board_create(const std::string& dir, const std::string& template_dir) {
    // An empty path, or one longer than 3000 characters, is refused before any folder is made.
    if (dir.empty() || dir.size() > 3000) {
        std::fprintf(stderr, "boardsim: bad board folder\n");
        return -1;
    }
    const fs::path root(dir);
    const fs::path hwdir = root / "hw";
    // The order matters: the folders, then the hardware model in hw, then the environment image in
    // the same folder, then the rootfs. The first failure stops the rest.
    if (make_dir(root / "flash" / "etc") != 0 || make_dir(hwdir) != 0) {
        return -1;
    }
    if (hwmodel::model_create(hwdir.string()) != 0) {
        std::fprintf(stderr, "boardsim: cannot create the hardware model in %s\n", hwdir.c_str());
        return -1;
    }
    if (create_env_image(hwdir) != 0) {
        return -1;
    }
    return install_rootfs(root, fs::path(template_dir));
}

namespace {

// board_factory_image compares a chip's bad-array count against this. 128 bad arrays still pass;
// 129 fail the chip.
constexpr size_t kMaxBadArrays = 128;  // a chip with more fails as a whole

// The arrays production would find bad: bad, flagged, stuck and weak ones.
std::set<int> factory_bad_arrays(const cJSON* faults) {
    // A fault-list entry is either a plain number or an object with an "array" member; anything
    // else is skipped. A missing list runs no iterations. The set drops duplicates across kinds
    // and iterates in ascending order, so bad [5] with weak [{"array":2},5] gives {2,5}.
    std::set<int> arrays;
    for (const char* kind : {"bad", "flagged", "stuck", "weak"}) {
        const cJSON* list = cJSON_GetObjectItemCaseSensitive(faults, kind);
        const cJSON* item = nullptr;
        cJSON_ArrayForEach(item, list) {
            const cJSON* index = cJSON_IsObject(item) ? cJSON_GetObjectItemCaseSensitive(item, "array") : item;
            if (cJSON_IsNumber(index)) {
                arrays.insert(index->valueint);
            }
        }
    }
    return arrays;
}

bool chip_passes(const cJSON* chip, const cJSON* faults) {
    // A flag counts as set when it is a non-zero number or JSON true. A missing member counts as
    // unset, so a chip without "populated" never passes.
    const auto flag = [](const cJSON* obj, const char* name) {
        const cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
        return cJSON_IsNumber(v) ? v->valueint != 0 : cJSON_IsTrue(v);
    };
    return flag(chip, "populated") && !flag(faults, "absent") && !flag(faults, "id_fail") &&
           !flag(faults, "pll_nolock");
}

}  // namespace

int board_factory_image(const std::string& dir) {
    std::string json;
    if (hwmodel::model_status_json(dir + "/hw", json) != 0) {
        std::fprintf(stderr, "boardsim: --factory: cannot read the hardware of %s\n", dir.c_str());
        return -1;
    }
    CJsonPtr status(cJSON_Parse(json.c_str()));
    const cJSON* chips = cJSON_GetObjectItemCaseSensitive(status.get(), "chips");
    // If the text does not parse, status is null, the lookup finds no "chips", and this check
    // reports it.
    if (!cJSON_IsArray(chips)) {
        std::fprintf(stderr, "boardsim: --factory: the hardware state lists no chips\n");
        return -1;
    }
    std::string vmc;
    std::string failed;
    const cJSON* chip = nullptr;
    cJSON_ArrayForEach(chip, chips) {
        const cJSON* faults = cJSON_GetObjectItemCaseSensitive(chip, "faults");
        // The chip's position prefixes its line. For example, qspi 3 and cs 1 give "3,1,".
        const std::string pos = std::to_string(cJSON_GetObjectItemCaseSensitive(chip, "qspi")->valueint) + "," +
                                std::to_string(cJSON_GetObjectItemCaseSensitive(chip, "cs")->valueint) + ",";
        const std::set<int> bad = factory_bad_arrays(faults);
        // A failing chip writes only its position, "3,1,\n", to vmc_fail.txt. Its bad arrays are
        // not listed.
        if (!chip_passes(chip, faults) || bad.size() > kMaxBadArrays) {
            failed += pos + "\n";
            continue;
        }
        // A passing chip with bad arrays {2,5} gives "3,1,2,5,\n"; with none it gives "3,1,\n".
        vmc += pos;
        for (int array : bad) {
            vmc += std::to_string(array) + ",";
        }
        vmc += "\n";
    }
    const fs::path flash = fs::path(dir) / "flash";
    // The three files are written in order, and the first failure skips the rest. No failed chip
    // gives an empty vmc_fail.txt.
    return write_text(flash / "vmc.txt", vmc.c_str()) == 0 && write_text(flash / "vmc_fail.txt", failed.c_str()) == 0 &&
                   write_text(flash / "vmc_start.txt", "enableSelfCheck=0\n") == 0
               ? 0
               : -1;
}

}  // namespace boardcreate
