#pragma once

// What a `--capabilities` report says of the media writer: the encoders it needs are there.

#include <string>

namespace norvane {

struct EncoderProbe {
  bool h264 = false;     // libx264
  bool aac = false;      // FFmpeg's own AAC encoder
  std::string versions;  // "libavcodec 59.37.100, libavformat 59.27.100"
};

EncoderProbe probeEncoders();

}  // namespace norvane
