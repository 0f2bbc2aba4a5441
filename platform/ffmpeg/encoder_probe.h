#pragma once

// What a `--capabilities` report says of the media writers: the encoders they need are there.

#include <string>

namespace norvane {

struct EncoderProbe {
  bool h264 = false;     // libx264
  bool aac = false;      // FFmpeg's own AAC encoder
  std::string versions;  // "libx264 164", "libavcodec 59.37.100"
};

// libx264, which the video writers call directly (defined with them, in video_encoder.cpp).
EncoderProbe probeVideoEncoders();
// The AAC encoder of libavcodec.
EncoderProbe probeAudioEncoders();
// "libavcodec 59.37.100, libavformat 59.27.100": the decoders' and demuxers' versions.
std::string ffmpegVersions();

}  // namespace norvane
