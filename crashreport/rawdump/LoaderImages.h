// The loaded images read from the loader's own list (r_debug and its link maps) with safe reads,
// so that a list being changed at the moment, or an image being unmapped, gives a shorter table
// instead of a fault. Safe inside a signal handler.
#pragma once

#include <stdint.h>

#include "crashreport/rawdump/RawDump.h"

// Fills at most max entries; returns how many were written. The first link map is the main
// program: its headers come from mainProgramHeaders (AT_PHDR) and its path from mainPath.
int fnc_raw_scan_images(const void* loaderDebug, uint64_t mainProgramHeaders, uint64_t mainProgramHeaderCount,
                        const char* mainPath, FNCRawImage* images, int max);

// Reads one image's extent, machine and build-id from its program headers (bias: the load bias).
// False when the headers cannot be read.
bool fnc_raw_describe_image(uint64_t bias, uint64_t programHeaders, uint64_t count, FNCRawImage* image);
