// The video writers as a module of their own, which norvane-capture loads when a recording first
// needs a writer (see platform/module_writer_factory.h): libx264, libyuv and our MPEG-4 output,
// without libavcodec and libavformat, whose libraries and theirs are most of what loading FFmpeg
// costs in start time and memory. The module resolves the platform core against the program that
// loads it.

#include "platform/ffmpeg/encoder_probe.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"

extern "C" __attribute__((visibility("default"))) norvane::MediaWriterFactory*
norvane_make_writer_factory() {
  return new norvane::FFmpegMediaWriterFactory({}, nullptr);
}

// What a --capabilities report says of these writers, asked of the module as a recording would
// load it (so a module that is missing or cannot load shows there too).
extern "C" __attribute__((visibility("default"))) void norvane_probe_writer(
    norvane::EncoderProbe* probe) {
  *probe = norvane::probeVideoEncoders();
}
