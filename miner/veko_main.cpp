/*
 * Hands the arguments and build stamp to veko_main and returns its result.
 */
#include "veko.h"
#include "veko_build_stamp.h"

int main(int argc, char** argv) {
    return veko_main(argc, argv, VEKO_BUILD_STAMP);
}
