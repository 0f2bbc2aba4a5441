/*
 * Passes each createWriter call to the factory of the module for its file type. The once flag in
 * each State is where threads meet: whoever comes first runs load(), the others wait, and after
 * that factory and error are only read, so they need no lock.
 */
#include "platform/module_writer_factory.h"

#include <thread>

namespace norvane {

ModuleWriterFactory::ModuleWriterFactory(std::string videoModule, std::string audioModule)
    : video_(std::make_shared<State>()), audio_(std::make_shared<State>()) {
  video_->name = std::move(videoModule);
  audio_->name = std::move(audioModule);
}

const std::shared_ptr<ModuleWriterFactory::State>& ModuleWriterFactory::stateFor(
    FileType type) const {
  return type == FileType::kAppleM4A ? audio_ : video_;
}

void ModuleWriterFactory::startLoading(const std::shared_ptr<State>& state) {
  if (state->preloading.exchange(true)) return;
  // The thread holds its own reference to the State, which keeps it alive if the factory is
  // destroyed during the load.
  std::thread([state] { std::call_once(state->once, [&] { state->load(); }); }).detach();
}

void ModuleWriterFactory::preload() {
  startLoading(video_);
}

void ModuleWriterFactory::prepare(FileType type) {
  startLoading(stateFor(type));
}

void ModuleWriterFactory::State::load() {
  auto make = moduleSymbol(name, kWriterModuleEntry);
  if (!make.ok()) {
    error = make.error();
    return;
  }
  factory.reset(reinterpret_cast<MediaWriterFactory* (*)()>(*make)());
}

Result<std::unique_ptr<MediaFileWriter>> ModuleWriterFactory::createWriter(const std::string& path,
                                                                           FileType type) {
  const std::shared_ptr<State>& state = stateFor(type);
  // Waits for a load that a preload started, or loads now.
  std::call_once(state->once, [&] { state->load(); });
  // A failed load is remembered, not retried.
  if (state->error) return *state->error;
  return state->factory->createWriter(path, type);
}

}  // namespace norvane
