// The platform layer: everything the module takes from the operating system.
#pragma once

#include "driver/platform/gf_console.h"
#include "driver/platform/gf_cpu.h"
#include "driver/platform/gf_errors.h"
#include "driver/platform/gf_failpoint.h"
#include "driver/platform/gf_lock.h"
#include "driver/platform/gf_mem.h"
#include "driver/platform/gf_string.h"
#include "driver/platform/gf_time.h"
#include "driver/platform/gf_timer.h"
