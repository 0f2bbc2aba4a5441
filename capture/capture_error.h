#pragma once

// The "Capture" error domain of norvane-capture: one code, one meaning. The studio shows the
// descriptions; codes 2 to 13 are the ones it knows by number.

#include <cstdint>

namespace norvane {

inline constexpr const char* kCaptureErrorDomain = "Capture";

enum CaptureErrorCode : int64_t {
  kMicrophoneAccessRefused = 2,
  kCameraAccessRefused = 3,
  kCameraDisconnected = 4,
  kCameraInputRefused = 5,   // the camera takes no picture format we can use
  kCameraOutputRefused = 6,  // the camera refuses streaming buffers or to stream
  kSourceUnavailable = 7,
  kRegionInvalid = 8,
  kSelectionCancelled = 9,
  kNoFrames = 10,
  kFrameRateInvalid = 11,
  kVideoWriterFailed = 12,
  kAudioWriterFailed = 13,
  // 14 belongs to the "Capture.Audio" domain's own numbering; not used here.
  kRecordingTooLong = 15,       // the end time does not fit the file's time scale
  kVideoWriterNotCreated = 16,  // the video file's track or writing could not be set up
  kPickerUnavailable = 17,      // this build has no interactive picker
  kPickerBusy = 18,             // a picker is already waiting for the user
  kOutputPathInvalid = 19,      // an output path the recording cannot create as given
};

// The "Capture.Audio" domain: the audio writer's own failures, named by the studio's numbers.
inline constexpr const char* kCaptureAudioErrorDomain = "Capture.Audio";

enum CaptureAudioErrorCode : int64_t {
  kAudioEncoderNotStarted = 13,  // the AAC encoder or its file could not start
  kAudioFormatUnsupported = 14,  // a sample format the writer cannot take or mix down
};

}  // namespace norvane
