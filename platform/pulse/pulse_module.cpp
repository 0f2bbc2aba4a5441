// The PulseAudio backend as a module of its own (see platform/backend_module.h): libpulse and its
// libraries (D-Bus, libsndfile and its codecs, libsystemd) load only when a process records
// sound, lists microphones or reports its capabilities.

#include <cstdlib>

#include "platform/backend_module.h"
#include "platform/capabilities.h"
#include "platform/pulse/pulse_audio_capture.h"
#include "platform/pulse/sound_server_probe.h"

extern "C" __attribute__((visibility("default"))) norvane::MicrophoneAudioService*
norvane_make_audio_service() {
  return new norvane::PulseAudioCaptureService();
}

extern "C" __attribute__((visibility("default"))) void norvane_probe_audio(
    norvane::PlatformCapabilities* caps) {
  using norvane::no;
  using norvane::yes;
  norvane::BackendReport& audio = caps->backends.audio;
  auto server = norvane::pulse::probeSoundServer();
  if (!server) {
    const std::string named = norvane::environmentVariable("PULSE_SERVER");
    audio.name = "pulseaudio";
    audio.detail = server.error().localizedDescription() +
                   (named.empty() ? "" : " (PULSE_SERVER=" + named + ")");
    caps->features.systemAudio = no("no sound server answers");
    caps->features.microphone = no("no sound server answers");
    return;
  }
  audio.name = server->pipewire ? "pipewire-pulse" : "pulseaudio";
  audio.available = true;
  audio.detail = server->name + " " + server->version;
  caps->features.systemAudio = server->hasDefaultSink ? yes("the default sink's monitor")
                                                      : no("the sound server has no default sink");
  caps->features.microphone = server->hasDefaultSource
                                  ? yes("the sound server's sources")
                                  : no("the sound server has no default source");
}
