#include "speech/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sched.h>
#include <sphinxbase/err.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "speech/audio_decoder.h"
#include "speech/transcript_text.h"

#ifndef NORVANE_POCKETSPHINX_MODEL_DIR
#define NORVANE_POCKETSPHINX_MODEL_DIR "/usr/share/pocketsphinx/model"
#endif

namespace norvane::speech {
namespace {

constexpr int kModelSampleRateHz = 16000;

// Codes of errors in kRecognizerErrorDomain.
enum class RecognizerErrorCode : int64_t {
  kModelLoadFailed = 1,
  kDecodeFailed = 2,
};

Error recognizerError(RecognizerErrorCode code, std::string description) {
  return Error(kRecognizerErrorDomain, static_cast<int64_t>(code), std::move(description));
}

// The last error sphinxbase reported on this thread, for our error descriptions.
thread_local std::string lastSphinxError;

// sphinxbase logs every step to standard error by default; this tool's standard error carries
// only its one message. Errors are kept for the description of a failure.
void sphinxLog(void*, err_lvl_t level, const char* format, ...) {
  if (level < ERR_ERROR) return;
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  lastSphinxError = text;
  while (!lastSphinxError.empty() &&
         (lastSphinxError.back() == '\n' || lastSphinxError.back() == ' ')) {
    lastSphinxError.pop_back();
  }
}

void routeSphinxLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The option parser prints the whole configuration to the log file, not through the callback.
    err_set_logfp(nullptr);
    err_set_callback(sphinxLog, nullptr);
  });
}

// A file in memory (memfd) that a library opens by name (/proc/self/fd/N): nothing touches a
// folder, and the kernel frees it with its last descriptor, however the process ends.
class MemoryFile {
 public:
  // A file holding `contents`; not ok() when the system cannot make one.
  static MemoryFile make(const char* name, const std::string& contents) {
    MemoryFile file(memfd_create(name, MFD_CLOEXEC));
    size_t written = 0;
    while (file.ok() && written < contents.size()) {
      const ssize_t n = ::write(file.fd_, contents.data() + written, contents.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(std::exchange(file.fd_, -1));
        break;
      }
      written += static_cast<size_t>(n);
    }
    return file;
  }
  bool ok() const { return fd_ >= 0; }
  MemoryFile(MemoryFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MemoryFile& operator=(MemoryFile&&) = delete;
  ~MemoryFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

 private:
  explicit MemoryFile(int fd) : fd_(fd) {}
  int fd_;
};

// The cores this process may run on (its affinity, as taskset or a container sets it), which can
// be fewer than the machine has.
size_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<size_t>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

struct DecoderFreer {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderFreer>;

Result<DecoderPtr> makeDecoder(const PocketsphinxModel& model,
                               const std::vector<std::pair<std::string, std::string>>& options) {
  routeSphinxLog();
  std::vector<std::string> words = {
      "norvane-speech", "-hmm", model.acousticModelDir, "-lm", model.languageModelPath, "-dict",
      model.dictionaryPath,
      // Our own utterance splitting keeps every frame, so segment times stay on the file's time
      // line; the decoder's silence removal would drop frames and shift all later times.
      "-remove_silence", "no"};
  for (const auto& [name, value] : options) {
    words.push_back(name);
    words.push_back(value);
  }
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());

  lastSphinxError.clear();
  cmd_ln_t* config =
      cmd_ln_parse_r(nullptr, ps_args(), static_cast<int32>(argv.size()), argv.data(), TRUE);
  if (config == nullptr) {
    return recognizerError(RecognizerErrorCode::kModelLoadFailed,
                           "The speech recognizer settings are invalid" +
                               (lastSphinxError.empty() ? "." : ": " + lastSphinxError + "."));
  }
  DecoderPtr decoder(ps_init(config));
  cmd_ln_free_r(config);
  if (!decoder) {
    return recognizerError(RecognizerErrorCode::kModelLoadFailed,
                           "The speech recognition model could not be loaded" +
                               (lastSphinxError.empty() ? "." : ": " + lastSphinxError + "."));
  }
  return decoder;
}

// Decodes one file: reads it on a thread of its own, splits it into utterances and recognizes them
// on up to `threads` threads, each with a decoder of its own (a pocketsphinx decoder is not
// thread-safe, and its language model keeps a lookup cache; the library has no way to share the
// loaded acoustic model between decoders, so each loads its own). The handler is called at most
// once with an outcome, never after cancel() has returned.
class PocketsphinxTask final : public RecognitionTask {
 public:
  PocketsphinxTask(PocketsphinxModel model, PocketsphinxSettings settings,
                   RecognitionRequest request, RecognitionResultHandler handler,
                   RecognitionProgressHandler progress)
      : model_(std::move(model)),
        settings_(std::move(settings)),
        request_(std::move(request)),
        handler_(std::move(handler)),
        progress_(std::move(progress)),
        thread_([this] { run(); }) {}

  ~PocketsphinxTask() override {
    cancel();
    if (thread_.joinable()) thread_.join();
  }

  PocketsphinxTask(const PocketsphinxTask&) = delete;
  PocketsphinxTask& operator=(const PocketsphinxTask&) = delete;

  void cancel() override {
    // Taken so that a delivery in progress finishes before cancel returns; recursive because the
    // handler itself may cancel.
    std::lock_guard lock(deliveryMutex_);
    cancelled_ = true;
  }

 private:
  void deliver(const RecognitionResult* result, const Error* error) {
    std::lock_guard lock(deliveryMutex_);
    if (cancelled_) return;
    handler_(result, error);
  }

  void reportProgress() {
    if (progress_ && !cancelled_) progress_();
  }

  void run() {
    auto decoded = decodeAudioFile(request_.path, kModelSampleRateHz, &cancelled_,
                                   [this] { reportProgress(); });
    if (!decoded.ok()) {
      deliver(nullptr, &decoded.error());
      return;
    }
    const PcmAudio audio = std::move(decoded.value());
    const std::vector<SampleRange> utterances = splitUtterances(audio, settings_.split);
    const size_t cores = usableCores();
    threadCount_ = std::max<size_t>(
        1,
        std::min<size_t>(utterances.size(),
                         settings_.threads > 0 ? static_cast<size_t>(settings_.threads) : cores));
    decoders_.resize(threadCount_);

    // Whether to gather statistics for a second pass: only with enough speech to say something
    // about the voice, and a model the alignment can read.
    AdaptationReport report;
    const SpeakerAdaptationOptions& options = settings_.adaptation;
    std::shared_ptr<const AcousticModel> acoustic;
    if (options.enabled) {
      report.attempted = true;
      size_t samples = 0;
      for (const SampleRange& utterance : utterances) samples += utterance.end - utterance.begin;
      const double seconds = static_cast<double>(samples) / audio.sampleRateHz;
      if (seconds < options.minUtteranceSeconds) {
        char text[120];
        std::snprintf(text, sizeof text, "too little speech (%.0f s; %.0f s needed)", seconds,
                      options.minUtteranceSeconds);
        report.reason = text;
      } else if (auto read = readAcousticModel(model_.acousticModelDir); !read.ok()) {
        report.reason =
            "the acoustic model cannot be read for it: " + read.error().localizedDescription();
      } else {
        acoustic = read.value();
        for (size_t i = 0; i < threadCount_; ++i) statistics_.emplace_back(*acoustic);
      }
    }

    RecognitionResult result;
    std::vector<std::vector<TranscriptionSegment>> perUtterance(utterances.size());
    if (!utterances.empty()) {
      if (std::optional<Error> error =
              recognizeAll(audio, utterances, perUtterance, acoustic.get(), nullptr)) {
        deliver(nullptr, &*error);
        return;
      }
      if (cancelled_) return;
    }
    for (const std::vector<TranscriptionSegment>& segments : perUtterance)
      report.firstPass.insert(report.firstPass.end(), segments.begin(), segments.end());

    if (acoustic) {
      if (std::optional<std::string> reason =
              secondPass(*acoustic, audio, utterances, perUtterance, report)) {
        report.reason = *reason;
      } else {
        report.used = true;
      }
      if (cancelled_) return;
    }
    for (std::vector<TranscriptionSegment>& segments : perUtterance) {
      for (TranscriptionSegment& segment : segments) result.segments.push_back(std::move(segment));
    }
    if (!report.reason.empty()) {
      // One line: the reasons quote library messages, which may hold line feeds.
      std::string reason = report.reason;
      std::replace_if(
          reason.begin(), reason.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
      result.note =
          "norvane-speech: speaker adaptation skipped, the captions are from one pass: " + reason;
    }
    if (settings_.adaptationObserver) settings_.adaptationObserver(report);
    result.isFinal = true;
    deliver(&result, nullptr);
  }

  // Estimates the adapted model from the first pass's statistics and decodes every utterance again
  // with it into `perUtterance`; or leaves `perUtterance` as it is and says why.
  std::optional<std::string> secondPass(
      const AcousticModel& acoustic, const PcmAudio& audio,
      const std::vector<SampleRange>& utterances,
      std::vector<std::vector<TranscriptionSegment>>& perUtterance, AdaptationReport& report) {
    AdaptationStatistics statistics(acoustic);
    for (const AdaptationStatistics& part : statistics_) statistics.add(part);
    auto estimated = estimateAdaptedModel(acoustic, statistics, settings_.adaptation);
    if (!estimated.ok()) return estimated.error().localizedDescription();
    AdaptedModel adapted = std::move(estimated.value());
    if (settings_.alterAdaptedModel) settings_.alterAdaptedModel(adapted);
    report.description = adapted.description;

    // The adapted model is handed to pocketsphinx, which opens files by name, as files in memory:
    // nothing is written to a folder, and nothing is left behind however the process ends.
    std::optional<MemoryFile> mllr;
    std::optional<MemoryFile> means;
    if (!adapted.mllrText.empty()) {
      mllr.emplace(MemoryFile::make("mllr", adapted.mllrText));
      if (!mllr->ok()) return std::string("the transform cannot be held in memory");
    }
    if (!adapted.meansFile.empty()) {
      if (!meansFileIsWhole(adapted.meansFile)) {
        return std::string("the adapted model did not load: its means are not whole");
      }
      means.emplace(MemoryFile::make("means", adapted.meansFile));
      if (!means->ok()) return std::string("the adapted model cannot be held in memory");
    }
    AdaptedDecoders loaded{mllr ? mllr->path() : "", means ? means->path() : ""};
    std::vector<std::vector<TranscriptionSegment>> second(utterances.size());
    if (std::optional<Error> error = recognizeAll(audio, utterances, second, nullptr, &loaded)) {
      if (loaded.failed) return "the adapted model did not load: " + error->localizedDescription();
      return "the second pass failed: " + error->localizedDescription();
    }
    if (cancelled_) return std::string("cancelled");
    perUtterance = std::move(second);
    return std::nullopt;
  }

  // How the second pass's decoders get the adapted model: a transform for the first pass's
  // decoders, or new decoders with adapted means.
  struct AdaptedDecoders {
    std::string mllrPath;
    std::string meansPath;
    std::atomic<bool> failed{false};
  };

  // Recognizes every utterance into its slot of `perUtterance`, the threads taking turns in spoken
  // order (thread k takes utterances k, k + n, k + 2n, ...), so that the file is worked through
  // from its beginning. The turns are fixed rather than first come, first served: a decoder's
  // noise estimate carries from one utterance to the next, so which utterances a decoder sees
  // changes words, and a file must give the same captions on every run. The first error stops
  // all. With `acoustic`, each thread also gathers adaptation statistics of its utterances; with
  // `adapted`, each first loads the adapted model.
  std::optional<Error> recognizeAll(const PcmAudio& audio,
                                    const std::vector<SampleRange>& utterances,
                                    std::vector<std::vector<TranscriptionSegment>>& perUtterance,
                                    const AcousticModel* acoustic, AdaptedDecoders* adapted) {
    const size_t threadCount = threadCount_;
    std::atomic<bool> failed{false};
    std::mutex errorMutex;
    std::optional<Error> firstError;
    auto fail = [&](Error error) {
      std::lock_guard lock(errorMutex);
      if (!firstError) firstError = std::move(error);
      failed = true;
    };
    auto work = [&](size_t first) {
      DecoderPtr& decoder = decoders_[first];
      if (adapted != nullptr && !adapted->meansPath.empty()) decoder.reset();
      if (!decoder) {
        std::vector<std::pair<std::string, std::string>> options = settings_.options;
        if (adapted != nullptr && !adapted->meansPath.empty()) {
          options.push_back({"-mean", adapted->meansPath});
        }
        auto made = makeDecoder(model_, options);
        if (!made.ok()) {
          if (adapted != nullptr) adapted->failed = true;
          fail(made.error());
          return;
        }
        decoder = std::move(made.value());
      }
      if (adapted != nullptr && !adapted->mllrPath.empty()) {
        lastSphinxError.clear();
        ps_mllr_t* mllr = ps_mllr_read(adapted->mllrPath.c_str());
        if (mllr == nullptr) {
          adapted->failed = true;
          fail(recognizerError(RecognizerErrorCode::kModelLoadFailed,
                               "the transform is not readable" +
                                   (lastSphinxError.empty() ? "" : " (" + lastSphinxError + ")")));
          return;
        }
        // The decoder takes the reference.
        ps_update_mllr(decoder.get(), mllr);
      }
      AdaptationStatistics* statistics = acoustic != nullptr ? &statistics_[first] : nullptr;
      for (size_t i = first; i < utterances.size() && !cancelled_ && !failed; i += threadCount) {
        if (auto error = decodeUtterance(decoder.get(), audio, utterances[i], perUtterance[i],
                                         acoustic, statistics)) {
          fail(std::move(*error));
          return;
        }
        reportProgress();
      }
    };
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < threadCount; ++i) helpers.emplace_back(work, i);
    work(0);
    for (std::thread& helper : helpers) helper.join();
    return firstError;
  }

  std::optional<Error> decodeUtterance(ps_decoder_t* decoder, const PcmAudio& audio,
                                       SampleRange utterance,
                                       std::vector<TranscriptionSegment>& segments,
                                       const AcousticModel* acoustic,
                                       AdaptationStatistics* statistics) {
    const int frameRate = cmd_ln_int32_r(ps_get_config(decoder), "-frate");
    const size_t samplesPerFrame = static_cast<size_t>(kModelSampleRateHz / frameRate);
    // Half a bit of dither (what the library's -dither adds) keeps stretches of digital silence
    // (a muted input, padding) from skewing the utterance's cepstral mean with the logarithm of
    // nothing. Ours rather than the library's, whose random generator is one for the whole
    // process: shared by the threads, it would make the words depend on their timing. Seeded by
    // the utterance's place in the file.
    std::vector<int16_t> samples(audio.samples.begin() + static_cast<ptrdiff_t>(utterance.begin),
                                 audio.samples.begin() + static_cast<ptrdiff_t>(utterance.end));
    std::minstd_rand random(static_cast<std::minstd_rand::result_type>(utterance.begin + 1));
    for (int16_t& sample : samples) {
      if (random() % 4 == 0 && sample < 32767) ++sample;
    }

    lastSphinxError.clear();
    // The whole utterance in one call: the decoder then normalises it by its own cepstral mean
    // instead of one carried over from earlier speech.
    if (ps_start_utt(decoder) < 0 ||
        ps_process_raw(decoder, samples.data(), samples.size(), FALSE, TRUE) < 0 ||
        ps_end_utt(decoder) < 0) {
      return recognizerError(RecognizerErrorCode::kDecodeFailed,
                             "Speech recognition failed" +
                                 (lastSphinxError.empty() ? "." : ": " + lastSphinxError + "."));
    }
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
      std::optional<std::string> word = spokenWord(ps_seg_word(seg));
      if (!word) continue;
      int startFrame = 0;
      int endFrame = 0;
      ps_seg_frames(seg, &startFrame, &endFrame);
      // Whole samples over the sample rate, whole frames over the frame rate: each quotient is
      // the double nearest to the decimal time (utterances start on the 10 ms grid).
      const size_t startSample =
          utterance.begin + static_cast<size_t>(startFrame) * samplesPerFrame;
      segments.push_back(TranscriptionSegment{
          static_cast<double>(startSample) / audio.sampleRateHz,
          static_cast<double>(endFrame - startFrame + 1) / frameRate, std::move(*word)});
    }
    if (acoustic != nullptr && statistics != nullptr) {
      accumulateUtterance(*acoustic, decoder, samples.data(), samples.size(), settings_.adaptation,
                          *statistics);
    }
    if (request_.addsPunctuation) punctuateUtterance(segments);
    return std::nullopt;
  }

  const PocketsphinxModel model_;
  const PocketsphinxSettings settings_;
  const RecognitionRequest request_;
  const RecognitionResultHandler handler_;
  const RecognitionProgressHandler progress_;
  std::atomic<bool> cancelled_{false};
  std::recursive_mutex deliveryMutex_;
  // On the task's thread, and each slot on its own decoding thread while a pass runs.
  size_t threadCount_ = 1;
  std::vector<DecoderPtr> decoders_;
  std::vector<AdaptationStatistics> statistics_;
  // Last, so that it starts after every field it reads is ready.
  std::thread thread_;
};

}  // namespace

bool PocketsphinxModel::installed() const {
  std::error_code error;
  return std::filesystem::is_regular_file(acousticModelDir + "/mdef", error) &&
         std::filesystem::is_regular_file(languageModelPath, error) &&
         std::filesystem::is_regular_file(dictionaryPath, error);
}

PocketsphinxModel usEnglishPocketsphinxModel() {
  const std::string root = std::string(NORVANE_POCKETSPHINX_MODEL_DIR) + "/en-us";
  return PocketsphinxModel{root + "/en-us", root + "/en-us.lm.bin", root + "/cmudict-en-us.dict"};
}

PocketsphinxSettings defaultPocketsphinxSettings() {
  PocketsphinxSettings settings;
  // Eight Gaussians per frame and no flat-lexicon second pass: the cheapest settings that no
  // other tried beat on both the read clips and the recorded prompts (bench/NOTES-speech.md).
  settings.options = {
      {"-topn", "8"},
      {"-fwdflat", "no"},
  };
  return settings;
}

PocketsphinxRecognizer::PocketsphinxRecognizer(PocketsphinxModel model,
                                               PocketsphinxSettings settings)
    : model_(std::move(model)), settings_(std::move(settings)) {}

bool PocketsphinxRecognizer::supportsOnDeviceRecognition() const {
  return model_.installed();
}

std::unique_ptr<RecognitionTask> PocketsphinxRecognizer::recognitionTask(
    const RecognitionRequest& request, RecognitionResultHandler handler,
    RecognitionProgressHandler progress) {
  return std::make_unique<PocketsphinxTask>(model_, settings_, request, std::move(handler),
                                            std::move(progress));
}

}  // namespace norvane::speech
