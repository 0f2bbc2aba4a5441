#include "speech/pocketsphinx_recognizer.h"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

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

// Decodes one file on its own thread. The handler is called at most once with an outcome, never
// after cancel() has returned.
class PocketsphinxTask final : public RecognitionTask {
 public:
  PocketsphinxTask(PocketsphinxModel model,
                   std::vector<std::pair<std::string, std::string>> options,
                   UtteranceSplitOptions splitOptions, RecognitionRequest request,
                   RecognitionResultHandler handler)
      : model_(std::move(model)),
        options_(std::move(options)),
        splitOptions_(splitOptions),
        request_(std::move(request)),
        handler_(std::move(handler)),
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

  void run() {
    auto decoded = decodeAudioFile(request_.path, kModelSampleRateHz, &cancelled_);
    if (!decoded.ok()) {
      deliver(nullptr, &decoded.error());
      return;
    }
    const PcmAudio audio = std::move(decoded.value());
    const std::vector<SampleRange> utterances = splitUtterances(audio, splitOptions_);

    RecognitionResult result;
    if (!utterances.empty()) {
      if (cancelled_) return;
      auto made = makeDecoder(model_, options_);
      if (!made.ok()) {
        deliver(nullptr, &made.error());
        return;
      }
      ps_decoder_t* decoder = made.value().get();
      const int frameRate = cmd_ln_int32_r(ps_get_config(decoder), "-frate");
      const size_t samplesPerFrame = static_cast<size_t>(kModelSampleRateHz / frameRate);

      for (const SampleRange& utterance : utterances) {
        if (cancelled_) return;
        if (auto error = decodeUtterance(decoder, audio, utterance, frameRate, samplesPerFrame,
                                         result.segments)) {
          deliver(nullptr, &*error);
          return;
        }
        if (request_.shouldReportPartialResults) deliver(&result, nullptr);
      }
    }
    result.isFinal = true;
    deliver(&result, nullptr);
  }

  std::optional<Error> decodeUtterance(ps_decoder_t* decoder, const PcmAudio& audio,
                                       SampleRange utterance, int frameRate, size_t samplesPerFrame,
                                       std::vector<TranscriptionSegment>& segments) {
    lastSphinxError.clear();
    // The whole utterance in one call: the decoder then normalises it by its own cepstral mean
    // instead of one carried over from earlier speech.
    if (ps_start_utt(decoder) < 0 ||
        ps_process_raw(decoder, audio.samples.data() + utterance.begin,
                       utterance.end - utterance.begin, FALSE, TRUE) < 0 ||
        ps_end_utt(decoder) < 0) {
      return recognizerError(RecognizerErrorCode::kDecodeFailed,
                             "Speech recognition failed" +
                                 (lastSphinxError.empty() ? "." : ": " + lastSphinxError + "."));
    }
    const size_t first = segments.size();
    for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
      std::optional<std::string> word = spokenWord(ps_seg_word(seg));
      if (!word) continue;
      int startFrame = 0;
      int endFrame = 0;
      ps_seg_frames(seg, &startFrame, &endFrame);
      const size_t startSample =
          utterance.begin + static_cast<size_t>(startFrame) * samplesPerFrame;
      segments.push_back(TranscriptionSegment{
          static_cast<double>(startSample) / audio.sampleRateHz,
          static_cast<double>(endFrame - startFrame + 1) / frameRate, std::move(*word)});
    }
    if (request_.addsPunctuation) {
      punctuateUtterance(std::span(segments).subspan(first));
    }
    return std::nullopt;
  }

  const PocketsphinxModel model_;
  const std::vector<std::pair<std::string, std::string>> options_;
  const UtteranceSplitOptions splitOptions_;
  const RecognitionRequest request_;
  const RecognitionResultHandler handler_;
  std::atomic<bool> cancelled_{false};
  std::recursive_mutex deliveryMutex_;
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

std::vector<std::pair<std::string, std::string>> defaultPocketsphinxOptions() {
  // Measured on the pocketsphinx test recordings (librivox, cards, goforward; 96 words, each clip
  // alone and all of them in one file): the library defaults give 26% WER; eight Gaussians per
  // frame instead of four and no flat-lexicon second pass give 18%, at a real-time factor of about
  // 0.35 with the model load. The second pass mostly replaced right words on these recordings; the
  // lattice best path stays. Dither keeps stretches of digital silence (muted input, padding) from
  // skewing the utterance's cepstral mean; a fixed seed keeps results repeatable.
  return {
      {"-topn", "8"},
      {"-fwdflat", "no"},
      {"-dither", "yes"},
      {"-seed", "1"},
  };
}

PocketsphinxRecognizer::PocketsphinxRecognizer(
    PocketsphinxModel model, std::vector<std::pair<std::string, std::string>> options,
    UtteranceSplitOptions splitOptions)
    : model_(std::move(model)), options_(std::move(options)), splitOptions_(splitOptions) {}

bool PocketsphinxRecognizer::supportsOnDeviceRecognition() const {
  return model_.installed();
}

std::unique_ptr<RecognitionTask> PocketsphinxRecognizer::recognitionTask(
    const RecognitionRequest& request, RecognitionResultHandler handler) {
  return std::make_unique<PocketsphinxTask>(model_, options_, splitOptions_, request,
                                            std::move(handler));
}

}  // namespace norvane::speech
