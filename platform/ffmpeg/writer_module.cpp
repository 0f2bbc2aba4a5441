// The FFmpeg media writers as a module of their own, which norvane-capture loads when a recording
// first needs a writer (see platform/module_writer_factory.h): FFmpeg's libraries and theirs are
// most of the shared libraries the program would otherwise load at every start, also for
// --version and --list. The module resolves the platform core against the program that loads it.

#include "platform/ffmpeg/encoder_probe.h"
#include "platform/ffmpeg/ffmpeg_media_writer.h"

extern "C" __attribute__((visibility("default"))) norvane::MediaWriterFactory*
norvane_make_ffmpeg_writer_factory() {
  return new norvane::FFmpegMediaWriterFactory();
}

// What a --capabilities report says of the writers, asked of the module as a recording would load
// it (so a module that is missing or cannot load shows there too).
extern "C" __attribute__((visibility("default"))) void norvane_probe_ffmpeg_encoders(
    norvane::EncoderProbe* probe) {
  *probe = norvane::probeEncoders();
}
