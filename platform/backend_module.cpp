/*
 * Locates a shared module from the running executable's real path, looks up one exported symbol in
 * it, and puts the sound server's capture service behind that lookup. Calls on
 * ModuleAudioCaptureService go through service(), which loads the module the first time and keeps
 * the resulting service or error in State for later calls. The stream and microphone calls pass
 * that error on, while serverReachable() turns it into false.
 */
#include "platform/backend_module.h"

#include <dlfcn.h>
#include <errno.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

namespace norvane {

std::string modulePath(const std::string& program, const std::string& name) {
  return (std::filesystem::path(program).parent_path() / ".." / "lib" / "norvane-media-tools" /
          name)
      .lexically_normal()
      .string();
}

Result<std::string> modulePathForThisProgram(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Error("NSPOSIXErrorDomain", ec.value(),
                 "The module " + name + " could not be found: the program's own path is unknown (" +
                     ec.message() + ").");
  }
  return modulePath(program.string(), name);
}

Result<void*> moduleSymbol(const std::string& name, const char* symbol) {
  auto path = modulePathForThisProgram(name);
  if (!path.ok()) return path.error();
  // dlopen counts its references: a module loaded before is found, not loaded again.
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // Read once into a variable, since dlerror() clears its message when called and a second call
    // would return null.
    const char* why = dlerror();
    return Error(
        "NSPOSIXErrorDomain", ENOENT,
        "The module " + *path + " could not be loaded (" + (why ? why : "no reason given") + ").");
  }
  void* found = dlsym(handle, symbol);
  if (!found) {
    return Error("NSPOSIXErrorDomain", ENOENT, "The module " + *path + " has no " + symbol + ".");
  }
  // The handle is not closed, because the address is valid only while the module stays mapped.
  return found;
}

struct ModuleAudioCaptureService::State {
  std::once_flag once;
  std::unique_ptr<MicrophoneAudioService> service;
  std::optional<Error> error;
};

ModuleAudioCaptureService::ModuleAudioCaptureService() : state_(std::make_unique<State>()) {}

ModuleAudioCaptureService::~ModuleAudioCaptureService() = default;

Result<MicrophoneAudioService*> ModuleAudioCaptureService::service() {
  // Concurrent first callers wait here for one load. A failed load returns normally, which also
  // uses up the flag, so it is not tried again by this object.
  std::call_once(state_->once, [this] {
    auto make = moduleSymbol(kPulseAudioModule, kAudioServiceEntry);
    if (!make.ok()) {
      state_->error = make.error();
      return;
    }
    state_->service.reset(reinterpret_cast<MicrophoneAudioService* (*)()>(*make)());
  });
  if (state_->error) return *state_->error;
  // A borrowed pointer: State keeps ownership, so it must not outlive this object.
  return state_->service.get();
}

bool ModuleAudioCaptureService::serverReachable() {
  auto s = service();
  return s.ok() && (*s)->serverReachable();
}

Result<std::unique_ptr<AudioCaptureStream>> ModuleAudioCaptureService::openSystemAudio(
    int sampleRate, int channels) {
  auto s = service();
  if (!s.ok()) return s.error();
  return (*s)->openSystemAudio(sampleRate, channels);
}

Result<std::unique_ptr<AudioCaptureStream>> ModuleAudioCaptureService::openMicrophone(
    const std::optional<std::string>& deviceID) {
  auto s = service();
  if (!s.ok()) return s.error();
  return (*s)->openMicrophone(deviceID);
}

Result<std::vector<CaptureDevice>> ModuleAudioCaptureService::microphones() {
  auto s = service();
  if (!s.ok()) return s.error();
  return (*s)->microphones();
}

}  // namespace norvane
