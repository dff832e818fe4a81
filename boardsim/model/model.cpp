/*
 * Entry points of the hardware model. Each runtime call opens the board's shared state through
 * ModelMap, holds ModelLock for the rest of the call and acts on map.state(); model_create builds
 * the files that the map opens. Arguments that can be checked without the state (chip position,
 * fault JSON, board version) are checked before the map is opened, so a refused call leaves the
 * state untouched. Creation handles board.json first, then the DAG image, then the state file,
 * which is built from the board description just read or written.
 */
#include "model.h"

#include "model_board.h"
#include "model_chip.h"
#include "model_dag.h"
#include "model_hw.h"
#include "model_state.h"
#include "model_status.h"
#include "model_util.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace hwmodel {

namespace {

// The DAG memory image: a sparse file of the DAG area's size.
int create_dagk_image(const std::string& hwdir) {
    const std::string path = hwdir + "/" + MODEL_DAGK_FILE;
    // O_NOFOLLOW refuses a symbolic link in place of the image; without O_EXCL an existing image
    // is reopened, not replaced.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
        std::fprintf(stderr, "hwmodel: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    // An image already of DAGK_AREA_SIZE is left as it is, so its contents survive model_create;
    // any other size is truncated or extended (with holes) to DAGK_AREA_SIZE.
    if (st.st_size == static_cast<off_t>(DAGK_AREA_SIZE)) return 0;
    if (::ftruncate(fd.get(), static_cast<off_t>(DAGK_AREA_SIZE)) != 0) {
        std::fprintf(stderr, "hwmodel: cannot size %s: %s\n", path.c_str(), std::strerror(errno));
        return -1;
    }
    return 0;
}

int read_or_write_board(const std::string& hwdir, BoardDesc& stDesc) {
    struct stat st {};
    const std::string path = hwdir + "/" + MODEL_BOARD_FILE;
    // When board.json cannot be stat'ed, the defaults are written; otherwise its members are read
    // over the defaults already in stDesc.
    if (::stat(path.c_str(), &st) != 0) return board_desc_write(hwdir, stDesc);
    return board_desc_read(hwdir, stDesc);
}

}  // namespace

int model_create(const std::string& hwdir) {
    struct stat st {};
    if (hwdir.empty() || ::stat(hwdir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "hwmodel: hardware folder '%s' does not exist\n", hwdir.c_str());
        return -1;
    }
    BoardDesc stDesc = board_desc_default();
    if (read_or_write_board(hwdir, stDesc) != 0) return -1;
    if (create_dagk_image(hwdir) != 0) return -1;
    return model_state_create(hwdir, stDesc);
}

int model_status_json(const std::string& hwdir, std::string& out) {
    ModelMap map;
    if (map.open(hwdir) != 0) return -1;
    ModelLock lock(map.state());
    // The lock is held across both the DAG advance and the serialization, so the JSON shows one
    // consistent moment.
    model_dag_advance(map.state());
    return model_state_to_json(*map.state(), out);
}

int model_record_event(const std::string& hwdir, std::string_view event) {
    ModelMap map;
    if (map.open(hwdir) != 0) return -1;
    ModelLock lock(map.state());
    return model_event_record(map.state(), event);
}

int model_set_temperature(const std::string& hwdir, int temp) {
    ModelMap map;
    if (map.open(hwdir) != 0) return -1;
    ModelLock lock(map.state());
    return model_temp_set(map.state(), temp);
}

int model_set_chip_fault(const std::string& hwdir, int qspi, int cs, std::string_view spec) {
    if (!axi_chip_in_board(qspi, cs)) {
        std::fprintf(stderr, "hwmodel: fault for chip qspi %d cs %d refused: no such position\n", qspi, cs);
        return -1;
    }
    // The fault is validated before the map is opened and then replaces the chip's entry whole by
    // assignment.
    CJsonPtr entry(cJSON_ParseWithLength(spec.data(), spec.size()));
    ChipFault stFault;
    std::string err;
    if (!entry || model_chip_fault_parse(entry.get(), stFault, err) != 0) {
        std::fprintf(stderr, "hwmodel: fault for chip qspi %d cs %d refused: %s\n", qspi, cs,
                     entry ? err.c_str() : "not JSON");
        return -1;
    }
    ModelMap map;
    if (map.open(hwdir) != 0) return -1;
    ModelLock lock(map.state());
    map.state()->stBoard.astFaults[static_cast<size_t>(chip_index(qspi, cs))] = stFault;
    return 0;
}

int model_set_board_ver(const std::string& hwdir, int boardVer) {
    if (boardVer != 0 && boardVer != 1) {
        std::fprintf(stderr, "hwmodel: board version %d refused (0 or 1)\n", boardVer);
        return -1;
    }
    ModelMap map;
    if (map.open(hwdir) != 0) return -1;
    ModelLock lock(map.state());
    map.state()->stBoard.s32BoardVer = boardVer;
    return 0;
}

int model_chip_map_array(const std::string& hwdir, int qspi, int cs, int table, uint32_t logical) {
    if (!axi_chip_in_board(qspi, cs)) return -1;
    ModelMap map;
    if (map.open(hwdir) != 0) return -1;
    ModelLock lock(map.state());
    // Returns the inner call's result directly: the physical array, or -1.
    return model_chip_map_array(map.state(), chip_index(qspi, cs), table, logical);
}

}  // namespace hwmodel

namespace hwmodel {

int model_clear_dag_marks(const std::string& hwdir, int qspi, int cs) {
    if (!axi_chip_in_board(qspi, cs)) {
        std::fprintf(stderr, "hwmodel: marks of chip qspi %d cs %d: no such position\n", qspi, cs);
        return -1;
    }
    ModelMap map;
    if (map.open(hwdir) != 0) return -1;
    ModelLock lock(map.state());
    // chip_index turns (qspi, cs) into the slot the state uses; the position was checked before
    // the map was opened.
    model_dag_clear_marks(map.state(), chip_index(qspi, cs));
    return 0;
}

}  // namespace hwmodel
