#include "platform/module_writer_factory.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace norvane {

ModuleWriterFactory::ModuleWriterFactory(std::string videoModule, std::string audioModule)
    : video_(std::make_shared<State>()), audio_(std::make_shared<State>()) {
  video_->name = std::move(videoModule);
  audio_->name = std::move(audioModule);
}

std::string ModuleWriterFactory::modulePath(const std::string& program, const std::string& name) {
  return (std::filesystem::path(program).parent_path() / ".." / "lib" / "norvane-media-tools" /
          name)
      .lexically_normal()
      .string();
}

Result<std::string> ModuleWriterFactory::modulePathForThisProgram(const std::string& name) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return Error("NSPOSIXErrorDomain", ec.value(),
                 "The media writer module could not be found: the program's own path is "
                 "unknown (" +
                     ec.message() + ").");
  }
  return modulePath(program.string(), name);
}

const std::shared_ptr<ModuleWriterFactory::State>& ModuleWriterFactory::stateFor(
    FileType type) const {
  return type == FileType::kAppleM4A ? audio_ : video_;
}

void ModuleWriterFactory::startLoading(const std::shared_ptr<State>& state) {
  if (state->preloading.exchange(true)) return;
  std::thread([state] { std::call_once(state->once, [&] { state->load(); }); }).detach();
}

void ModuleWriterFactory::preload() {
  startLoading(video_);
}

void ModuleWriterFactory::prepare(FileType type) {
  startLoading(stateFor(type));
}

void ModuleWriterFactory::State::load() {
  auto path = modulePathForThisProgram(name);
  if (!path.ok()) {
    error = path.error();
    return;
  }
  void* handle = dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = Error("NSPOSIXErrorDomain", ENOENT,
                  "The media writer module " + *path + " could not be loaded (" +
                      (why ? why : "no reason given") + ").");
    return;
  }
  using Make = MediaWriterFactory* (*)();
  auto make = reinterpret_cast<Make>(dlsym(handle, kWriterModuleEntry));
  if (!make) {
    error = Error("NSPOSIXErrorDomain", ENOENT,
                  "The media writer module " + *path + " has no " + kWriterModuleEntry + ".");
    return;
  }
  factory.reset(make());
}

Result<std::unique_ptr<MediaFileWriter>> ModuleWriterFactory::createWriter(const std::string& path,
                                                                           FileType type) {
  const std::shared_ptr<State>& state = stateFor(type);
  // Waits for a load that a preload started, or loads now.
  std::call_once(state->once, [&] { state->load(); });
  if (state->error) return *state->error;
  return state->factory->createWriter(path, type);
}

}  // namespace norvane
