// The audio writers as a module of their own (see video_writer_module.cpp): FFmpeg's AAC encoder
// on libavcodec, loaded only by a recording with sound.

#include "platform/ffmpeg/encoder_probe.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"

extern "C" __attribute__((visibility("default"))) norvane::MediaWriterFactory*
norvane_make_writer_factory() {
  return new norvane::FFmpegMediaWriterFactory();
}

extern "C" __attribute__((visibility("default"))) void norvane_probe_writer(
    norvane::EncoderProbe* probe) {
  *probe = norvane::probeAudioEncoders();
}
