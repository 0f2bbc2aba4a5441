/*
 * Opens a short-lived connection, sends one server-info query and blocks until its callback on the
 * loop thread has filled a stack-held result.
 */
#include "platform/pulse/sound_server_probe.h"

#include "platform/pulse/pulse_connection.h"

namespace norvane::pulse {

Result<SoundServerInfo> probeSoundServer() {
  auto conn = PulseConnection::connect(std::nullopt);
  if (!conn) return conn.error();
  SoundServerInfo info;
  {
    // The inner scope releases the lock before `conn` is destroyed, since that stops the loop
    // thread.
    PulseConnection::Lock lock(**conn);
    Status asked = (*conn)->await(
        OperationPtr(pa_context_get_server_info(
            (*conn)->context(),
            [](pa_context*, const pa_server_info* i, void* userdata) {
              auto* out = static_cast<SoundServerInfo*>(userdata);
              if (!i) return;
              if (i->server_name) out->name = i->server_name;
              if (i->server_version) out->version = i->server_version;
              // A null or empty name counts as no default.
              out->hasDefaultSink = i->default_sink_name && *i->default_sink_name;
              out->hasDefaultSource = i->default_source_name && *i->default_source_name;
            },
            &info)),
        "Could not ask the sound server who it is");
    if (!asked) return asked.error();
  }
  // "PulseAudio (on PipeWire 0.3.65)" matches; "pulseaudio" does not.
  info.pipewire = info.name.find("PipeWire") != std::string::npos;
  return info;
}

}  // namespace norvane::pulse
