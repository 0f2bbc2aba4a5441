#include "platform/module_writer_factory.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

namespace norvane {

ModuleWriterFactory::ModuleWriterFactory(std::string name, std::string entry)
    : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->entry = std::move(entry);
}

std::string ModuleWriterFactory::modulePath(const std::string& program, const std::string& name) {
  return (std::filesystem::path(program).parent_path() / ".." / "lib" / "norvane-media-tools" /
          name)
      .lexically_normal()
      .string();
}

void ModuleWriterFactory::preload() {
  if (preloading_.exchange(true)) return;
  std::thread([state = state_] { std::call_once(state->once, [&] { state->load(); }); }).detach();
}

void ModuleWriterFactory::State::load() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error = Error("NSPOSIXErrorDomain", ec.value(),
                  "The media writer module could not be found: the program's own path is "
                  "unknown (" +
                      ec.message() + ").");
    return;
  }
  const std::string path = modulePath(program.string(), name);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    error = Error("NSPOSIXErrorDomain", ENOENT,
                  "The media writer module " + path + " could not be loaded (" +
                      (why ? why : "no reason given") + ").");
    return;
  }
  using Make = MediaWriterFactory* (*)();
  auto make = reinterpret_cast<Make>(dlsym(handle, entry.c_str()));
  if (!make) {
    error = Error("NSPOSIXErrorDomain", ENOENT,
                  "The media writer module " + path + " has no " + entry + ".");
    return;
  }
  factory.reset(make());
}

Result<std::unique_ptr<MediaFileWriter>> ModuleWriterFactory::createWriter(const std::string& path,
                                                                           FileType type) {
  // Waits for a load that a preload started, or loads now.
  std::call_once(state_->once, [this] { state_->load(); });
  if (state_->error) return *state_->error;
  return state_->factory->createWriter(path, type);
}

}  // namespace norvane
