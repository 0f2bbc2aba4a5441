/*
 * Screen capture and media writing fail here through one helper, which keeps the error domain and
 * code the same and varies only the message.
 */
#include "platform/null/null_services.h"

namespace norvane {
namespace {
Error unavailable(const std::string& what) {
  return Error("Platform", 1, what + " is not available in this build.");
}
}  // namespace

void NullScreenCaptureService::getShareableContent(
    bool, bool, std::function<void(Result<ShareableContent>)> completion) {
  // Runs on the calling thread before this method returns, and the completion must not be empty.
  completion(unavailable("Screen capture"));
}

Result<std::shared_ptr<ScreenStream>> NullScreenCaptureService::createStream(
    const ContentFilter&, const StreamConfiguration&, StreamDelegate*) {
  return unavailable("Screen capture");
}

Result<std::unique_ptr<MediaFileWriter>> NullMediaWriterFactory::createWriter(const std::string&,
                                                                              FileType) {
  return unavailable("Media writing");
}

}  // namespace norvane
