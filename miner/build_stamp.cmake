# Writes OUT: the build stamp of veko, the date and time when veko is built
# ("YYYYMMDD-HHMMSS", local time; SOURCE_DATE_EPOCH fixes it for reproducible builds).
string(TIMESTAMP stamp "%Y%m%d-%H%M%S")
file(WRITE ${OUT}.tmp "#pragma once\n#define VEKO_BUILD_STAMP \"${stamp}\"\n")
file(RENAME ${OUT}.tmp ${OUT})
