/*
 * Closes the session, the input and the file in that order, then turns the writer's final state
 * into the result.
 */
#include "capture/media/writer_finish.h"

#include <utility>

namespace norvane {

Task<Status> finishWriter(MediaFileWriter& writer, MediaWriterInput& input, MediaTime at,
                          Error otherwise) {
  writer.endSession(at);
  input.markAsFinished();
  Completion<bool> done;
  writer.finishWriting([done] { done.complete(true); });
  co_await done;
  // The callback carries no outcome, so the status decides.
  if (writer.status() != WriterStatus::kCompleted) {
    if (auto error = writer.error()) co_return *error;
    co_return std::move(otherwise);
  }
  co_return Status::success();
}

}  // namespace norvane
