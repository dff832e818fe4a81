#include "veko.h"

int main(int argc, char** argv) {
    return veko_main(argc, argv);
}
