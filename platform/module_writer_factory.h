#pragma once

// The media writers of norvane-capture, in modules loaded on demand (platform/backend_module.h).
// MPEG-4 files (the screen and the camera) come from one
// module, M4A files (sound) from another, so a recording loads only what it writes: libavcodec
// only with sound. Loading starts on a thread of its own with preload() (a process that is going
// to record calls it as it starts, so that the load overlaps the reading of the first command and
// the source's set-up) or prepare(), or with the first createWriter of the type, which waits for
// it. A module that cannot be loaded fails every createWriter of its type with an error that
// names the file and the loader's reason; nothing else of the process depends on it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/backend_module.h"
#include "platform/core/error.h"
#include "platform/media_writer.h"

namespace norvane {

class ModuleWriterFactory : public MediaWriterFactory {
 public:
  ModuleWriterFactory(std::string videoModule, std::string audioModule);

  // Starts loading the MPEG-4 writers' module.
  void preload();
  void prepare(FileType type) override;
  Result<std::unique_ptr<MediaFileWriter>> createWriter(const std::string& path,
                                                        FileType type) override;

 private:
  // Shared with a loading thread, which is never waited for: a process may end while it runs.
  struct State {
    std::string name;
    std::once_flag once;
    std::atomic<bool> preloading{false};
    // Set once, by load(); the module stays loaded for the life of the process.
    std::unique_ptr<MediaWriterFactory> factory;
    std::optional<Error> error;
    void load();
  };
  static void startLoading(const std::shared_ptr<State>& state);
  const std::shared_ptr<State>& stateFor(FileType type) const;

  std::shared_ptr<State> video_;
  std::shared_ptr<State> audio_;
};

}  // namespace norvane
