#pragma once

// What a `--capabilities` report says of the sound server: whether one answers, and which.

#include <string>

#include "platform/core/error.h"

namespace norvane::pulse {

struct SoundServerInfo {
  // pa_server_info's server_name and server_version: "pulseaudio" 16.1 from PulseAudio itself,
  // "PulseAudio (on PipeWire 0.3.65)" 15.0.0 from PipeWire's pulse server.
  std::string name;
  std::string version;
  bool pipewire = false;  // served by PipeWire's pulse server
  bool hasDefaultSink = false;
  bool hasDefaultSource = false;
};

// Connects to the server that libpulse's usual rules name (never spawning one), asks it who it
// is and disconnects. Fails with the connection's error when no server answers.
Result<SoundServerInfo> probeSoundServer();

}  // namespace norvane::pulse
