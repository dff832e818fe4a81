/*
 * Creates, checks and maps the file-backed board state that every process simulating one board
 * shares. model_state_create builds a fresh record in a temporary file for this process, then
 * installs it at the state path with link() or rename(), so no process can open a half-written
 * state. ModelMap::open maps an installed file only after checking its size and header. ModelLock
 * guards each access with the process-shared robust mutex stored inside the record. A process-wide
 * table records which hardware folder each mapping came from: open fills an entry and release
 * clears it.
 */
#include "model_state.h"

#include "model_util.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <type_traits>

namespace hwmodel {

// The record is mapped straight from a file and built with construct_at over raw mapped bytes, so
// it must keep a plain layout that can be copied as bytes.
static_assert(std::is_standard_layout_v<ModelState>);
static_assert(std::is_trivially_copyable_v<ModelState>);

namespace {

std::string state_path(const std::string& hwdir) { return hwdir + "/" + MODEL_STATE_FILE; }

// The template lets one check run both on the full mapped record and on the four-word Head read
// from disk.
template <typename T>
bool header_ok(const T* pstState) {
    // The size check rejects a record whose ModelState layout differs from this build, even when
    // magic and version match.
    return pstState->u32Magic == MODEL_MAGIC && pstState->u32Version == MODEL_VERSION &&
           pstState->u32Size == sizeof(ModelState);
}

// True when path holds a state file of this model version.
bool state_file_valid(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return false;
    struct Head {
        uint32_t u32Magic, u32Version, u32Size, u32Pad;
    } stHead{};
    // Head must match exactly the words that come before the lock, so the pread at offset 0 gets
    // the same header fields the mapped record holds.
    static_assert(sizeof(Head) == offsetof(ModelState, stLock));
    if (::pread(fd.get(), &stHead, sizeof(Head), 0) != static_cast<ssize_t>(sizeof(Head))) return false;
    struct stat st {};
    // A file of any other size counts as invalid, so model_state_create replaces it and
    // ModelMap::open never maps it.
    if (::fstat(fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(sizeof(ModelState))) return false;
    return header_ok(&stHead);
}

// The mutex lives in a shared file mapping that several processes lock, so it is process-shared,
// and robust so that a lock held by a process that died can be recovered in ModelLock. Returns 0
// or -1.
int init_lock(pthread_mutex_t* pstLock) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = pthread_mutex_init(pstLock, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// Writes a fresh state into a temporary file and returns its path ("" on failure).
std::string write_fresh_state(const std::string& hwdir, const BoardDesc& stBoard) {
    // The pid suffix stops two processes that create the same state at once from writing into the
    // same temporary file.
    std::string tmp = state_path(hwdir) + ".new." + std::to_string(::getpid());
    UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
        std::fprintf(stderr, "hwmodel: cannot create %s: %s\n", tmp.c_str(), std::strerror(errno));
        return "";
    }
    // The file is sized before mmap so that the whole record is backed by the file; the new bytes
    // read as zero.
    if (::ftruncate(fd.get(), sizeof(ModelState)) != 0) {
        std::fprintf(stderr, "hwmodel: cannot size %s: %s\n", tmp.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return "";
    }
    void* pv = ::mmap(nullptr, sizeof(ModelState), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (pv == MAP_FAILED) {
        std::fprintf(stderr, "hwmodel: cannot map %s: %s\n", tmp.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return "";
    }
    // Starts the object's lifetime in the mapped bytes with its default member values, before the
    // fields are filled in.
    ModelState* pstState = std::construct_at(static_cast<ModelState*>(pv));
    pstState->stBoard = stBoard;
    pstState->s32Temperature = stBoard.s32Temperature;
    // -1 in every transfer chip-select slot means no transfer yet, which the status document shows
    // as -1.
    for (auto& s32Cs : pstState->stDriver.as32XferCs) s32Cs = -1;
    int rc = init_lock(&pstState->stLock);
    pstState->u32Magic = MODEL_MAGIC;
    pstState->u32Version = MODEL_VERSION;
    pstState->u32Size = sizeof(ModelState);
    ::msync(pv, sizeof(ModelState), MS_SYNC);
    ::munmap(pv, sizeof(ModelState));
    // The lock result is checked only after unmapping, so the mapping is released on both paths;
    // on failure the temporary file is removed.
    if (rc != 0) {
        std::fprintf(stderr, "hwmodel: cannot set up the state lock\n");
        ::unlink(tmp.c_str());
        return "";
    }
    return tmp;
}

// Which hardware folder each mapping of this process came from.
struct Opened {
    const ModelState* pstState = nullptr;
    std::string hwdir;
};
// Fixed table of 16 slots: a mapping opened when all slots are full is logged and not recorded, so
// model_state_hwdir returns "" for it.
constexpr size_t OPENED_SLOTS = 16;
std::mutex g_openedMutex;
std::array<Opened, OPENED_SLOTS> g_opened;

// Takes the first empty slot and does not look for an entry that already holds the same pointer.
void remember(const ModelState* pstState, const std::string& hwdir) {
    std::lock_guard<std::mutex> guard(g_openedMutex);
    for (Opened& o : g_opened) {
        if (o.pstState == nullptr) {
            o = Opened{pstState, hwdir};
            return;
        }
    }
    std::fprintf(stderr, "hwmodel: more than %zu board states open in this process; %s is not remembered\n",
                 OPENED_SLOTS, hwdir.c_str());
}

// Clears the first slot holding this pointer; a pointer that was never recorded is ignored.
void forget(const ModelState* pstState) {
    std::lock_guard<std::mutex> guard(g_openedMutex);
    for (Opened& o : g_opened)
        if (o.pstState == pstState) {
            o = Opened{};
            return;
        }
}

}  // namespace

// Returns "" for null or for a mapping that was never recorded; the null test stops an empty
// slot's null pointer from matching.
std::string model_state_hwdir(const ModelState* pstState) {
    std::lock_guard<std::mutex> guard(g_openedMutex);
    for (const Opened& o : g_opened)
        if (o.pstState == pstState && pstState != nullptr) return o.hwdir;
    return "";
}

// Milliseconds on the monotonic clock, which wall-clock changes do not affect; for example 12 s
// and 345678901 ns give 12345.
uint64_t model_now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000U + static_cast<uint64_t>(ts.tv_nsec) / 1000000U;
}

// Returns 0 when a valid state is already present, which is kept with its contents, or when a new
// one was installed; returns -1 otherwise.
int model_state_create(const std::string& hwdir, const BoardDesc& stBoard) {
    const std::string path = state_path(hwdir);
    if (state_file_valid(path)) return 0;
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists) std::fprintf(stderr, "hwmodel: %s is not a state of this model version, replacing it\n", path.c_str());
    const std::string tmp = write_fresh_state(hwdir, stBoard);
    if (tmp.empty()) return -1;
    // A missing state is created with link() so that a state another process created
    // meanwhile is kept; an outdated one is replaced in one rename.
    int rc = exists ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
    // EEXIST from link means another process installed a state between the checks; that counts as
    // success only if its file is valid.
    if (rc != 0 && errno == EEXIST && state_file_valid(path)) rc = 0;
    // errno is saved before unlink, which may overwrite it, so the message reports why the install
    // failed.
    const int err = errno;
    ::unlink(tmp.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "hwmodel: cannot install %s: %s\n", path.c_str(), std::strerror(err));
        return -1;
    }
    return 0;
}

ModelMap::~ModelMap() { release(); }

ModelMap::ModelMap(ModelMap&& other) noexcept
    : m_pstState(other.m_pstState), m_hwdir(std::move(other.m_hwdir)) {
    other.m_pstState = nullptr;
}

ModelMap& ModelMap::operator=(ModelMap&& other) noexcept {
    if (this != &other) {
        // release comes first so the mapping this object held is forgotten and unmapped before it
        // takes over the other object's mapping.
        release();
        m_pstState = other.m_pstState;
        m_hwdir = std::move(other.m_hwdir);
        other.m_pstState = nullptr;
    }
    return *this;
}

// forget runs before munmap, so no table entry names an address that a later mapping could reuse.
void ModelMap::release() {
    if (m_pstState != nullptr) {
        forget(m_pstState);
        ::munmap(m_pstState, sizeof(ModelState));
    }
    m_pstState = nullptr;
}

int ModelMap::open(const std::string& hwdir) {
    // release comes first, so a failed open leaves the object empty rather than still holding the
    // previous board.
    release();
    const std::string path = state_path(hwdir);
    // The board writes its hardware folder; a link left there is not followed.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        std::fprintf(stderr, "hwmodel: no board state at %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || st.st_size != static_cast<off_t>(sizeof(ModelState))) {
        std::fprintf(stderr, "hwmodel: %s has the wrong size for a board state\n", path.c_str());
        return -1;
    }
    // UniqueFd closes the descriptor on return; under POSIX the mapping stays valid after its
    // descriptor is closed.
    void* pv = ::mmap(nullptr, sizeof(ModelState), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (pv == MAP_FAILED) {
        std::fprintf(stderr, "hwmodel: cannot map %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    auto* pstState = static_cast<ModelState*>(pv);
    if (!header_ok(pstState)) {
        std::fprintf(stderr, "hwmodel: %s is not a board state of this model version\n", path.c_str());
        ::munmap(pv, sizeof(ModelState));
        return -1;
    }
    m_pstState = pstState;
    m_hwdir = hwdir;
    remember(pstState, hwdir);
    return 0;
}

// Blocks until the lock is taken. On EOWNERDEAD the mutex is marked consistent so that later
// lockers can still take it; m_locked records whether the destructor must unlock.
ModelLock::ModelLock(ModelState* pstState) : m_pstState(pstState) {
    int rc = pthread_mutex_lock(&m_pstState->stLock);
    if (rc == EOWNERDEAD) {
        // The holder died mid-update; every update leaves the record usable.
        pthread_mutex_consistent(&m_pstState->stLock);
        rc = 0;
    }
    m_locked = rc == 0;
    if (!m_locked) std::fprintf(stderr, "hwmodel: state lock failed: %s\n", std::strerror(rc));
}

ModelLock::~ModelLock() {
    if (m_locked) pthread_mutex_unlock(&m_pstState->stLock);
}

}  // namespace hwmodel
