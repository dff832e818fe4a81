// `boardsim init`: a board on disk (flash, hardware, root-file overlay).
#pragma once

#include <string>

namespace boardcreate {

// Size of the boot-environment image; the rootfs template's fw_env.config names it too.
constexpr unsigned ENV_IMAGE_SIZE = 0x10000;
constexpr const char* ENV_IMAGE_NAME = "uboot-env.img";

// Creates the board in dir, or refreshes an existing one: the flash folder and the
// boot-environment image are kept, the rootfs is replaced by the template in
// template_dir (a folder holding etc/). 0 / -1 (message on stderr).
int board_create(const std::string& dir, const std::string& template_dir);

// Lays the production line's result into the flash of the board in dir: /mnt/vmc.txt
// with every chip that passed (populated, answering, PLL locking, at most 128 bad arrays)
// and its bad arrays from board.json in ascending order, /mnt/vmc_fail.txt with the
// others, and /mnt/vmc_start.txt saying the self-check is done. 0 / -1.
int board_factory_image(const std::string& dir);

}  // namespace boardcreate
