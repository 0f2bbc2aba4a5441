#include "platform/module_writer_factory.h"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace norvane {

ModuleWriterFactory::ModuleWriterFactory(std::string name, std::string entry)
    : name_(std::move(name)), entry_(std::move(entry)) {}

ModuleWriterFactory::~ModuleWriterFactory() {
  {
    std::lock_guard lock(mutex_);
    if (loader_.joinable()) loader_.join();
  }
  // The writers it made are gone by now; the module stays mapped (a library it loaded may still
  // have threads or handlers of its own), as the process ends soon after.
  factory_.reset();
}

std::string ModuleWriterFactory::modulePath(const std::string& program, const std::string& name) {
  return (std::filesystem::path(program).parent_path() / ".." / "lib" / "norvane-media-tools" /
          name)
      .lexically_normal()
      .string();
}

void ModuleWriterFactory::preload() {
  std::lock_guard lock(mutex_);
  if (loader_.joinable()) return;
  loader_ = std::thread([this] { std::call_once(once_, [this] { load(); }); });
}

void ModuleWriterFactory::load() {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    error_ = Error("NSPOSIXErrorDomain", ec.value(),
                   "The media writer module could not be found: the program's own path is "
                   "unknown (" +
                       ec.message() + ").");
    return;
  }
  const std::string path = modulePath(program.string(), name_);
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    error_ = Error("NSPOSIXErrorDomain", ENOENT,
                   "The media writer module " + path +
                       " could not be loaded: " + (why ? why : "unknown reason") + ".");
    return;
  }
  using Make = MediaWriterFactory* (*)();
  auto make = reinterpret_cast<Make>(dlsym(handle_, entry_.c_str()));
  if (!make) {
    error_ = Error("NSPOSIXErrorDomain", ENOENT,
                   "The media writer module " + path + " has no " + entry_ + ".");
    return;
  }
  factory_.reset(make());
}

Result<MediaWriterFactory*> ModuleWriterFactory::loaded() {
  std::thread loader;
  {
    std::lock_guard lock(mutex_);
    loader = std::move(loader_);
  }
  if (loader.joinable()) loader.join();
  std::call_once(once_, [this] { load(); });
  if (error_) return *error_;
  return factory_.get();
}

Result<std::unique_ptr<MediaFileWriter>> ModuleWriterFactory::createWriter(const std::string& path,
                                                                           FileType type) {
  auto factory = loaded();
  if (!factory.ok()) return factory.error();
  return factory.value()->createWriter(path, type);
}

}  // namespace norvane
