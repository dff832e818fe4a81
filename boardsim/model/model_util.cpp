/*
 * Stores and loads whole text files for the model. A write goes to a temporary file named after
 * the target and the process ID, is synced, and is then renamed over the target, so a reader finds
 * either the old content or the new. A read first checks that the file is regular and within a
 * size limit, then reads it into one buffer. Failures are printed to stderr and returned as -1.
 */
#include "model_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hwmodel {

int model_write_file(const std::string& path, const std::string& text) {
    // The PID suffix keeps two processes that write the same path from sharing one temporary file.
    const std::string tmp = path + ".new." + std::to_string(::getpid());
    // O_NOFOLLOW makes open fail on a link left under the temporary name instead of writing
    // through it.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        std::fprintf(stderr, "hwmodel: cannot create %s: %s\n", tmp.c_str(), std::strerror(errno));
        return -1;
    }
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes makes no progress, so it ends the loop as a failure too.
        if (n <= 0) {
            std::fprintf(stderr, "hwmodel: cannot write %s: %s\n", tmp.c_str(), std::strerror(errno));
            ::unlink(tmp.c_str());
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // The data is synced before the rename so the renamed file holds it; on either failure the
    // target keeps its old content.
    if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "hwmodel: cannot store %s: %s\n", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

int model_read_file(const std::string& path, size_t maxLen, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file is not logged and returns 1, not -1.
    if (fd.get() < 0 && errno == ENOENT) return 1;
    if (fd.get() < 0) {
        std::fprintf(stderr, "hwmodel: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // Reading stops at this stat size, so a file that grows afterwards never yields more than
    // maxLen bytes.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > maxLen) {
        std::fprintf(stderr, "hwmodel: %s is not a regular file of at most %zu bytes\n", path.c_str(), maxLen);
        return -1;
    }
    out.assign(static_cast<size_t>(st.st_size), '\0');
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // At end of file or on an error, out is cut to the bytes read and 0 is still returned.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return 0;
}

}  // namespace hwmodel
