/*
 * Reports whether libavcodec offers the AAC encoder and which FFmpeg library versions are loaded,
 * without opening an encoder.
 */
#include "platform/ffmpeg/encoder_probe.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace norvane {
namespace {

// Unpacks FFmpeg's packed version integer: 3876196 is 59 * 65536 + 37 * 256 + 100, giving
// "59.37.100".
std::string dotted(unsigned version) {
  return std::to_string(AV_VERSION_MAJOR(version)) + "." +
         std::to_string(AV_VERSION_MINOR(version)) + "." +
         std::to_string(AV_VERSION_MICRO(version));
}

}  // namespace

EncoderProbe probeAudioEncoders() {
  EncoderProbe probe;
  probe.aac = avcodec_find_encoder_by_name("aac") != nullptr;
  probe.versions = "libavcodec " + dotted(avcodec_version());
  return probe;
}

std::string ffmpegVersions() {
  return "libavcodec " + dotted(avcodec_version()) + ", libavformat " + dotted(avformat_version());
}

}  // namespace norvane
