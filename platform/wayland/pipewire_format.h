#pragma once

// The stream parameters a screen-cast consumer offers PipeWire, and the parsing of the format it
// is given. In C: the SPA builder macros are C (compound literals) and are not valid C++.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct spa_pod;
struct spa_pod_builder;

// Pixel layouts the capture takes, as their bytes lie in memory.
enum norvane_pw_layout {
  NORVANE_PW_LAYOUT_UNKNOWN = 0,
  NORVANE_PW_LAYOUT_BGRX = 1,  // B, G, R, then alpha or padding: our images' own layout
  NORVANE_PW_LAYOUT_RGBX = 2,  // R, G, B, then alpha or padding
};

// EnumFormat: raw video in the layouts above, any size, variable frame rate up to `maxFps`.
const struct spa_pod* norvane_pw_video_format(struct spa_pod_builder* builder, uint32_t maxFps);
// Buffers: one block each, shared memory (MemFd, MemPtr) or DMA-BUF, which the stream maps.
const struct spa_pod* norvane_pw_buffers(struct spa_pod_builder* builder);
// The header metadata, which carries each buffer's time stamp and its corrupted flag.
const struct spa_pod* norvane_pw_header_meta(struct spa_pod_builder* builder);

// Reads a negotiated Format parameter. Returns 0 and fills the outputs, or a negative errno.
int norvane_pw_parse_format(const struct spa_pod* param, enum norvane_pw_layout* layout,
                            uint32_t* width, uint32_t* height);

// The header metadata of a buffer: its time stamp in nanoseconds (0 when absent) and whether the
// producer marked it corrupted.
void norvane_pw_buffer_header(const void* spaBuffer, int64_t* ptsNs, int* corrupted);

#ifdef __cplusplus
}
#endif
