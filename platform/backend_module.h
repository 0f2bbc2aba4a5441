#pragma once

// norvane-capture's modules: the parts of the program that bring large libraries (the media
// writers, PulseAudio, Wayland with PipeWire) are shared objects in `../lib/norvane-media-tools`
// beside the running program (found through /proc/self/exe, so a symbolic link to the program
// works too), loaded when a process first needs them. The build puts them at the same place
// relative to build/bin. A module resolves the platform core against the program that loads it
// (the program exports its symbols), and stays loaded for the life of the process.

#include <memory>
#include <string>

#include "platform/audio_capture.h"
#include "platform/content_picker.h"
#include "platform/core/error.h"
#include "platform/screen_capture.h"

namespace norvane {

struct PlatformCapabilities;

// The modules' file names and what each exports (extern "C").
// The writers: `norvane_make_writer_factory` (MediaWriterFactory*, no arguments) and
// `norvane_probe_writer` (takes an EncoderProbe*).
inline constexpr const char* kVideoWriterModule = "video-writers.so";
inline constexpr const char* kAudioWriterModule = "audio-writers.so";
inline constexpr const char* kWriterModuleEntry = "norvane_make_writer_factory";
inline constexpr const char* kWriterModuleProbe = "norvane_probe_writer";
// PulseAudio: `norvane_make_audio_service` (MicrophoneAudioService*, no arguments) and
// `norvane_probe_audio` (fills the audio parts of a PlatformCapabilities*).
inline constexpr const char* kPulseAudioModule = "pulse-audio.so";
inline constexpr const char* kAudioServiceEntry = "norvane_make_audio_service";
inline constexpr const char* kAudioProbe = "norvane_probe_audio";
// Wayland: `norvane_make_wayland_services` (fills a WaylandServices*) and `norvane_probe_wayland`
// (fills the screen parts of a PlatformCapabilities*).
inline constexpr const char* kWaylandModule = "wayland-screen.so";
inline constexpr const char* kWaylandServicesEntry = "norvane_make_wayland_services";
inline constexpr const char* kWaylandProbe = "norvane_probe_wayland";

// What the Wayland module makes: the screen-cast portal's pictures and its chooser.
struct WaylandServices {
  std::unique_ptr<ScreenCaptureService> pictures;
  std::unique_ptr<ContentSharingPicker> picker;
};

// Where module `name` is looked for: the folder named above, beside `program`.
std::string modulePath(const std::string& program, const std::string& name);
// Module `name`'s path for this process, or an error saying why it cannot be known.
Result<std::string> modulePathForThisProgram(const std::string& name);
// Loads module `name` (once; later calls find it loaded) and looks up `symbol` in it. The
// error names the file and the loader's reason.
Result<void*> moduleSymbol(const std::string& name, const char* symbol);

// The sound server's capture service from the PulseAudio module, loaded when first used: on
// the first call that needs the server. A process that records no sound and lists no
// microphones never loads it. When the module cannot be loaded the server counts as
// unreachable and every stream fails with the loader's error.
class ModuleAudioCaptureService : public MicrophoneAudioService {
 public:
  ModuleAudioCaptureService();
  ~ModuleAudioCaptureService() override;

  bool serverReachable() override;
  Result<std::unique_ptr<AudioCaptureStream>> openSystemAudio(int sampleRate,
                                                              int channels) override;
  Result<std::unique_ptr<AudioCaptureStream>> openMicrophone(
      const std::optional<std::string>& deviceID) override;
  Result<std::vector<CaptureDevice>> microphones() override;

 private:
  struct State;
  Result<MicrophoneAudioService*> service();
  std::unique_ptr<State> state_;
};

}  // namespace norvane
