#pragma once

// A screen capture service whose streams take their pictures from one backend (the display
// server) and their audio from another (the sound server): the picture stream delivers screen
// buffers, and system audio and microphone buffers come from audio captures opened when those
// outputs are registered.

#include <memory>

#include "platform/audio_capture.h"
#include "platform/screen_capture.h"

namespace norvane {

class CompositeScreenCaptureService : public ScreenCaptureService {
 public:
  // `audio` may be null: audio outputs then fail to register with a clear error.
  CompositeScreenCaptureService(std::unique_ptr<ScreenCaptureService> pictures,
                                std::unique_ptr<AudioCaptureService> audio);

  void getShareableContent(bool excludeDesktopWindows, bool onScreenWindowsOnly,
                           std::function<void(Result<ShareableContent>)> completion) override;
  Result<std::shared_ptr<ScreenStream>> createStream(const ContentFilter& filter,
                                                     const StreamConfiguration& config,
                                                     StreamDelegate* delegate) override;

 private:
  std::unique_ptr<ScreenCaptureService> pictures_;
  std::unique_ptr<AudioCaptureService> audio_;
};

}  // namespace norvane
