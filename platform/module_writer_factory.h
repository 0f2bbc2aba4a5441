#pragma once

// The media writers of norvane-capture, in a module loaded on demand: `<dir>/<name>`, where
// `<dir>` is `../lib/norvane-media-tools` beside the running program (found through
// /proc/self/exe, so a symbolic link to the program works too). The build puts the module at the
// same place relative to build/bin. Loading starts on a thread of its own with preload() (a
// process that is going to record calls it as it starts, so that the load overlaps the reading of
// the first command and the source's set-up) or with the first createWriter, which waits for it.
// A module that cannot be loaded fails every createWriter with an error that names the file and
// the loader's reason; nothing else of the process depends on it.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/media_writer.h"

namespace norvane {

// The file name of the FFmpeg writers' module.
inline constexpr const char* kFFmpegWriterModule = "ffmpeg-writers.so";

class ModuleWriterFactory : public MediaWriterFactory {
 public:
  // `entry`: the module's function that makes the factory (extern "C", no arguments).
  ModuleWriterFactory(std::string name, std::string entry);

  void preload();
  Result<std::unique_ptr<MediaFileWriter>> createWriter(const std::string& path,
                                                        FileType type) override;

  // Where the module is looked for: the folder named above, beside `program`.
  static std::string modulePath(const std::string& program, const std::string& name);

 private:
  // Shared with a loading thread, which is never waited for: a process may end while it runs.
  struct State {
    std::string name;
    std::string entry;
    std::once_flag once;
    // Set once, by load(); the module stays loaded for the life of the process.
    std::unique_ptr<MediaWriterFactory> factory;
    std::optional<Error> error;
    void load();
  };
  std::shared_ptr<State> state_;
  std::atomic<bool> preloading_{false};
};

}  // namespace norvane
