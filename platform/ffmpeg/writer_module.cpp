// The FFmpeg media writers as a module of their own, which norvane-capture loads when a recording
// first needs a writer (see platform/module_writer_factory.h): FFmpeg's libraries and theirs are
// most of the shared libraries the program would otherwise load at every start, also for
// --version and --list. The module resolves the platform core against the program that loads it.

#include "platform/ffmpeg/ffmpeg_media_writer.h"

extern "C" __attribute__((visibility("default"))) norvane::MediaWriterFactory*
norvane_make_ffmpeg_writer_factory() {
  return new norvane::FFmpegMediaWriterFactory();
}
