// Customer variant of the factory pool defaults (/mnt/etc/custom.txt).
#pragma once

#include "veko_cfg.h"

constexpr int CUSTOM1_LIST_NUM = 3;
constexpr const char* VEKO_CUSTOM_FILE = "/mnt/etc/custom.txt";

// "type", "url" and "user" of customer type 1; url and user may be overridden by the file.
extern CFG_LIST_S g_astCustom1List[CUSTOM1_LIST_NUM];

// Reads the customer type (0 when the file is absent or does not start with "type").
int veko_custom_analysis();
