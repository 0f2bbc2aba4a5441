#pragma once

// The end of a sink's file, shared by the video and the audio sink.

#include "platform/core/dispatch/job.h"
#include "platform/core/error.h"
#include "platform/core/media_time.h"
#include "platform/media_writer.h"

namespace norvane {

// Ends the writer's session at `at`, marks `input` finished and waits until the writer has
// finished its file. Fails with the writer's error when the file is not complete, else with
// `otherwise` when the writer gives none. `writer` and `input` must outlive the task.
Task<Status> finishWriter(MediaFileWriter& writer, MediaWriterInput& input, MediaTime at,
                          Error otherwise);

}  // namespace norvane
