/*
 * Builds the parameter objects a PipeWire capture stream offers, and reads back what was
 * negotiated and delivered. The builders write into the caller's spa_pod_builder and return a pod
 * in its memory, so that memory must last as long as the pod is used. The readers take a format
 * parameter and a buffer; nothing is remembered between calls.
 */
#include "platform/wayland/pipewire_format.h"

#include <errno.h>
#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

const struct spa_pod* norvane_pw_video_format(struct spa_pod_builder* builder, uint32_t maxFps) {
  /* Replaced before use: with 0 the maxFramerate range below would run from 1/1 to 0/1 and be
     empty. */
  if (maxFps == 0) maxFps = 60;
  /* The first value of a choice is its default and the alternatives follow, so four formats take
     five entries with BGRx twice. A framerate of 0/1 is SPA's way to say variable. With maxFps 30,
     maxFramerate may be 1/1 to 30/1. */
  return spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1920, 1080), &SPA_RECTANGLE(1, 1),
                                     &SPA_RECTANGLE(16384, 16384)),
      SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(maxFps, 1), &SPA_FRACTION(0, 1),
                                    &SPA_FRACTION(1000, 1)),
      SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(maxFps, 1), &SPA_FRACTION(1, 1),
                                    &SPA_FRACTION(maxFps, 1)));
}

const struct spa_pod* norvane_pw_buffers(struct spa_pod_builder* builder) {
  /* dataType is a mask with one bit per SPA data type, hence the shifts. */
  return spa_pod_builder_add_object(
      builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_blocks,
      SPA_POD_Int(1), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr) |
                               (1 << SPA_DATA_DmaBuf)));
}

const struct spa_pod* norvane_pw_header_meta(struct spa_pod_builder* builder) {
  return spa_pod_builder_add_object(builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta,
                                    SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
                                    SPA_PARAM_META_size,
                                    SPA_POD_Int(sizeof(struct spa_meta_header)));
}

int norvane_pw_parse_format(const struct spa_pod* param, enum norvane_pw_layout* layout,
                            uint32_t* width, uint32_t* height) {
  uint32_t mediaType = 0, mediaSubtype = 0;
  /* A pod that cannot be parsed is -EINVAL; a well-formed one of another kind is -ENOTSUP. */
  if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0) return -EINVAL;
  if (mediaType != SPA_MEDIA_TYPE_video || mediaSubtype != SPA_MEDIA_SUBTYPE_raw) return -ENOTSUP;
  struct spa_video_info_raw info;
  if (spa_format_video_raw_parse(param, &info) < 0) return -EINVAL;
  switch (info.format) {
    case SPA_VIDEO_FORMAT_BGRx:
    case SPA_VIDEO_FORMAT_BGRA:
      *layout = NORVANE_PW_LAYOUT_BGRX;
      break;
    case SPA_VIDEO_FORMAT_RGBx:
    case SPA_VIDEO_FORMAT_RGBA:
      *layout = NORVANE_PW_LAYOUT_RGBX;
      break;
    /* Here the layout is overwritten although the call fails; width and height stay as they were. */
    default:
      *layout = NORVANE_PW_LAYOUT_UNKNOWN;
      return -ENOTSUP;
  }
  *width = info.size.width;
  *height = info.size.height;
  return 0;
}

void norvane_pw_buffer_header(const void* spaBuffer, int64_t* ptsNs, int* corrupted) {
  /* Null when the buffer has no header or one smaller than the struct; both outputs are then 0. */
  const struct spa_meta_header* header = (const struct spa_meta_header*)spa_buffer_find_meta_data(
      (const struct spa_buffer*)spaBuffer, SPA_META_Header, sizeof(*header));
  *ptsNs = header ? header->pts : 0;
  *corrupted = header ? (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0 : 0;
}
