#pragma once

// Backends for a build without a service: every request fails with a clear error, device lists
// are empty.

#include "platform/capture_devices.h"
#include "platform/media_writer.h"
#include "platform/screen_capture.h"

namespace norvane {

class NullScreenCaptureService : public ScreenCaptureService {
 public:
  void getShareableContent(bool, bool, std::function<void(Result<ShareableContent>)> completion) override;
  Result<std::shared_ptr<ScreenStream>> createStream(const ContentFilter&, const StreamConfiguration&,
                                                     StreamDelegate*) override;
};

class NullCaptureDeviceDiscovery : public CaptureDeviceDiscovery {
 public:
  std::vector<CaptureDevice> devices(MediaType) override { return {}; }
  void requestAccess(MediaType, std::function<void(bool)> completion) override { completion(false); }
};

class NullMediaWriterFactory : public MediaWriterFactory {
 public:
  Result<std::unique_ptr<MediaFileWriter>> createWriter(const std::string& path, FileType) override;
};

}  // namespace norvane
