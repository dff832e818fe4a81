#!/usr/bin/env bash
# libhwkit.so exports only its API (hwkit_* and the device seam's seam_* functions), and a
# board image, built with HWKIT_BOARD_MODEL=OFF, holds no simulator: its libhwkit.so neither
# defines nor needs anything of the board model, cJSON or Ethash.
#
# usage: board_image.sh LIBHWKIT SOURCE_DIR IMAGE_BUILD_DIR [TARGET...]
#   LIBHWKIT         the simulator build's libhwkit.so, checked for its exports
#   IMAGE_BUILD_DIR  where the board image is configured and built (kept for the next run)
#   TARGET           what to build there (hwkit when none is given)
set -euo pipefail
lib=$1 src=$2 dir=$3
shift 3
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(hwkit)
status=0

fail() {
  echo "board_image: $*" >&2
  status=1
}

# Every defined dynamic symbol is an API function: a C name hwkit_..., or a C++ seam_...(...).
check_exports() {
  local extra
  extra=$(nm -DC --defined-only "$1" | awk '{ $1 = ""; $2 = ""; sub(/^ +/, ""); print }' |
          grep -Ev '^(hwkit_[a-z0-9_]+|seam_[a-z0-9_]+\(.*\))$' || true)
  [ -z "$extra" ] || fail "$1 exports more than its API:"$'\n'"$extra"
}

check_exports "$lib"

cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHWKIT_BOARD_MODEL=OFF -DVEKO_TESTS=OFF \
  >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log" >&2; exit 1; }
ninja -C "$dir" -j 2 "${targets[@]}"

image="$dir/lib/libhwkit.so"
check_exports "$image"
# Defined or needed: nothing of the simulator.
sim=$(nm -DC "$image" | grep -Ei 'cjson|ethash|keccak|hwmodel|model_|seam_sim::' || true)
[ -z "$sim" ] || fail "$image holds simulator symbols:"$'\n'"$sim"
if readelf -d "$image" | grep -q 'NEEDED.*libcjson'; then fail "$image needs libcjson"; fi
# A process meant for a simulated board is refused by this library, not run on the hardware.
grep -qa 'this build has no board model' "$image" || fail "$image lacks the seam's refusal of BOARD_SIM"

[ $status -eq 0 ] && echo "board_image: $lib exports only its API; the board image's libhwkit.so has no simulator"
exit $status
