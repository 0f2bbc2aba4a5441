#pragma once

// The audio of the file to caption, as the recognizers take it; read by platform/ffmpeg.

#include <atomic>
#include <functional>
#include <string>

#include "platform/core/error.h"
#include "platform/ffmpeg/audio_file_decoder.h"

namespace norvane::speech {

// Mono 16-bit PCM at a fixed sample rate: what the recognizers take.
using PcmAudio = MonoPcmAudio;

// The domain of errors in reading the audio file.
inline constexpr const char* kAudioErrorDomain = "Speech.Audio";

// Codes of errors in kAudioErrorDomain.
using AudioErrorCode = AudioFileErrorCode;

// Reads the first audio track of any file FFmpeg can open and resamples it to mono at
// `sampleRateHz` (see decodeMonoAudioFile); errors are in kAudioErrorDomain.
inline Result<PcmAudio> decodeAudioFile(const std::string& path, int sampleRateHz,
                                        const std::atomic<bool>* cancelled = nullptr,
                                        const std::function<void()>& progress = {}) {
  return decodeMonoAudioFile(path, sampleRateHz, kAudioErrorDomain, cancelled, progress);
}

}  // namespace norvane::speech
