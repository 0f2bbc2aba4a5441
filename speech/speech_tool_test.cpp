// The tool's flow in-process: permission answers, the timeout, and how results and errors become
// the one outcome. The process end records instead of exiting.

#include "speech/speech_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "speech/audio_decoder.h"
#include "speech/pocketsphinx_recognizer.h"
#include "tests/support/speech_test_support.h"

namespace norvane::speech {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the first outcome, like the exiting process end, and wakes the test waiting for it.
class RecordingProcessEnd final : public ProcessEnd {
 public:
  void succeed(std::string_view json, std::string_view note) override { record(0, json, note); }
  void fail(std::string_view message) override { record(1, "", message); }

  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void waitForOutcome() {
    std::unique_lock lock(mutex_);
    decided_.wait(lock, [&] { return status.has_value(); });
  }
  std::optional<int> status;
  std::string out;
  std::string err;

 private:
  void record(int s, std::string_view o, std::string_view e) {
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (status) return;
      status = s;
      out = o;
      err = e;
    }
    decided_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable decided_;
  int calls_ = 0;
};

// Answers from a thread of its own, as a platform permission service would.
class ThreadedAuthorizer final : public SpeechAuthorizer {
 public:
  explicit ThreadedAuthorizer(SpeechAuthorizationStatus answer) : answer_(answer) {}
  ~ThreadedAuthorizer() override {
    if (thread_.joinable()) thread_.join();
  }
  void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> callback) override {
    ++requests;
    thread_ = std::thread([callback = std::move(callback), answer = answer_] { callback(answer); });
  }
  int requests = 0;

 private:
  SpeechAuthorizationStatus answer_;
  std::thread thread_;
};

// Delivers scripted handler calls; stands in for outcomes the installed engine cannot produce on
// demand (a zero-length segment, text that is not UTF-8).
class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  struct Call {
    std::optional<RecognitionResult> result;
    std::optional<Error> error;
  };
  explicit ScriptedRecognizer(std::vector<Call> calls,
                              std::shared_ptr<RecognitionRequest> seen = nullptr)
      : calls_(std::move(calls)), seen_(std::move(seen)) {}

  bool supportsOnDeviceRecognition() const override { return true; }
  std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest& request,
                                                   RecognitionResultHandler handler,
                                                   RecognitionProgressHandler) override {
    if (seen_) *seen_ = request;
    for (const Call& call : calls_) {
      handler(call.result ? &*call.result : nullptr, call.error ? &*call.error : nullptr);
    }
    struct Task final : RecognitionTask {
      void cancel() override {}
    };
    return std::make_unique<Task>();
  }

 private:
  std::vector<Call> calls_;
  std::shared_ptr<RecognitionRequest> seen_;
};

// Reports progress from a thread of its own every `step` for `working`, then either delivers an
// empty final result or stalls (reports nothing more) until it is cancelled. Stands in for the
// engine where only the timing matters: a real decoding cannot be made to report at chosen times.
class PacedRecognizer final : public SpeechRecognizer {
 public:
  struct Log {
    std::mutex mutex;
    std::chrono::steady_clock::time_point lastProgress;
    int progressCalls = 0;
    bool cancelled = false;
  };
  PacedRecognizer(std::chrono::milliseconds step, std::chrono::milliseconds working, bool stall,
                  std::shared_ptr<Log> log)
      : step_(step), working_(working), stall_(stall), log_(std::move(log)) {}

  bool supportsOnDeviceRecognition() const override { return true; }
  std::unique_ptr<RecognitionTask> recognitionTask(const RecognitionRequest&,
                                                   RecognitionResultHandler handler,
                                                   RecognitionProgressHandler progress) override {
    return std::make_unique<Task>(step_, working_, stall_, log_, std::move(handler),
                                  std::move(progress));
  }

 private:
  class Task final : public RecognitionTask {
   public:
    Task(std::chrono::milliseconds step, std::chrono::milliseconds working, bool stall,
         std::shared_ptr<Log> log, RecognitionResultHandler handler,
         RecognitionProgressHandler progress)
        : log_(std::move(log)), thread_([=, this] {
            const auto until = std::chrono::steady_clock::now() + working;
            std::unique_lock lock(mutex_);
            while (!cancelled_ && std::chrono::steady_clock::now() < until) {
              progress();
              {
                std::lock_guard logLock(log_->mutex);
                log_->lastProgress = std::chrono::steady_clock::now();
                ++log_->progressCalls;
              }
              wake_.wait_for(lock, step, [&] { return cancelled_; });
            }
            if (stall) {
              wake_.wait(lock, [&] { return cancelled_; });
              return;
            }
            if (cancelled_) return;
            const RecognitionResult result{true, {{0.5, 0.25, "Done."}}};
            lock.unlock();
            handler(&result, nullptr);
          }) {}
    ~Task() override {
      cancel();
      thread_.join();
    }
    void cancel() override {
      {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
      }
      {
        std::lock_guard logLock(log_->mutex);
        log_->cancelled = true;
      }
      wake_.notify_all();
    }

   private:
    std::shared_ptr<Log> log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread thread_;
  };

  std::chrono::milliseconds step_;
  std::chrono::milliseconds working_;
  bool stall_;
  std::shared_ptr<Log> log_;
};

struct ToolRun {
  SerialQueue queue{"speech.test.main"};
  RecordingProcessEnd end;
  int recognizersMade = 0;
  std::string localeAsked;

  // Runs the tool to its outcome with `authorizer` and recognizers from `make`.
  void run(std::vector<std::string> args, SpeechAuthorizer& authorizer,
           std::function<std::unique_ptr<SpeechRecognizer>(const std::string&)> make,
           std::chrono::steady_clock::duration timeout = kRecognitionTimeout) {
    auto tool = std::make_unique<SpeechTool>(std::move(args),
                                             SpeechToolServices{authorizer,
                                                                [&](const std::string& locale) {
                                                                  ++recognizersMade;
                                                                  localeAsked = locale;
                                                                  return make(locale);
                                                                },
                                                                queue, end, timeout});
    queue.async([&] { tool->start(); });
    end.waitForOutcome();
    // The tool lives on the queue and goes there, after the work it queued before the outcome.
    queue.sync([&] { tool.reset(); });
  }
};

TEST(SpeechTool, RefusedPermissionStopsBeforeAnyRecognizer) {
  for (auto status : {SpeechAuthorizationStatus::kNotDetermined, SpeechAuthorizationStatus::kDenied,
                      SpeechAuthorizationStatus::kRestricted}) {
    SCOPED_TRACE(static_cast<int>(status));
    ToolRun run;  // first, so that it outlives the authorizer's thread
    ThreadedAuthorizer authorizer(status);
    run.run({"norvane-speech", "/tmp/clip.m4a", "en-US"}, authorizer, makeSpeechRecognizer);
    EXPECT_EQ(run.end.status, 1);
    EXPECT_EQ(run.end.err, kPermissionMessage);
    EXPECT_EQ(run.end.out, "");
    EXPECT_EQ(run.recognizersMade, 0);
  }
}

TEST(SpeechTool, TooFewArgumentsFailBeforeAskingPermission) {
  ToolRun run;
  ThreadedAuthorizer authorizer(SpeechAuthorizationStatus::kAuthorized);
  run.run({"norvane-speech", "/tmp/clip.m4a"}, authorizer, makeSpeechRecognizer);
  EXPECT_EQ(run.end.status, 1);
  EXPECT_EQ(run.end.err, kUsageMessage);
  EXPECT_EQ(authorizer.requests, 0);
}

// The real recognizer on a 7 s sentence with a timeout far shorter than the loading of its model,
// during which it reports no progress: the timer on the queue fires first, cancels the task and
// reports the timeout; the recognizer's late result is never reported.
TEST(SpeechTool, RecognitionThatOutlastsTheTimeoutFailsWithTheTimeoutMessage) {
  DeviceSpeechAuthorizer authorizer;
  ToolRun run;
  run.run({"norvane-speech", testing::kLibrivoxClip, "en-US"}, authorizer, makeSpeechRecognizer,
          std::chrono::milliseconds(20));
  EXPECT_EQ(run.end.status, 1);
  EXPECT_EQ(run.end.err, kTimeoutMessage);
  EXPECT_EQ(run.end.out, "");
  // The tool is gone (its task joined) when run() returns: nothing else reached the process end.
  EXPECT_EQ(run.end.calls(), 1);
}

// The same file with the shipped timeout: the recognizer's result arrives on its own thread and
// wins; the permission answer came on another thread and was handed to the queue.
TEST(SpeechTool, RealRecognitionFinishesWithinTheTimeout) {
  ToolRun run;
  ThreadedAuthorizer authorizer(SpeechAuthorizationStatus::kAuthorized);
  run.run({"norvane-speech", testing::kLibrivoxClip, "en_US", "ignored"}, authorizer,
          makeSpeechRecognizer);
  ASSERT_EQ(run.end.status, 0) << run.end.err;
  EXPECT_EQ(run.localeAsked, "en_US");
  EXPECT_THAT(run.end.out, StartsWith("[{"));
  EXPECT_THAT(run.end.out, HasSubstr("\"text\":\"consider\""));
  EXPECT_EQ(run.end.calls(), 1);
}

// The limit is on time without progress, not on the whole recognition: one that reports progress
// steadily finishes however long it takes, one that stops reporting times out a whole limit after
// its last report, and a recognizer that never reports (the real one loading its model, far
// longer than 20 ms) times out from the start.
TEST(SpeechTool, TheTimeoutEndsOnlyARecognitionWithoutProgress) {
  using std::chrono::milliseconds;
  const milliseconds limit(500);
  struct Case {
    const char* name;
    milliseconds step;
    milliseconds working;
    bool stall;
  };
  const Case cases[] = {
      {"steady progress for six limits, then the result", milliseconds(10), 6 * limit, false},
      {"progress for most of a limit, then a stall", milliseconds(10), limit * 4 / 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<PacedRecognizer::Log>();
    DeviceSpeechAuthorizer authorizer;
    ToolRun run;
    run.run(
        {"norvane-speech", "/tmp/long.m4a", "en-US"}, authorizer,
        [&](const std::string&) {
          return std::make_unique<PacedRecognizer>(c.step, c.working, c.stall, log);
        },
        limit);
    const auto decided = std::chrono::steady_clock::now();
    std::lock_guard lock(log->mutex);
    EXPECT_GT(log->progressCalls, 10);
    if (c.stall) {
      EXPECT_EQ(run.end.status, 1);
      EXPECT_EQ(run.end.err, kTimeoutMessage);
      EXPECT_EQ(run.end.out, "");
      EXPECT_TRUE(log->cancelled);
      // Counted from the last report, not from the start (which would end it 4/5 of a limit
      // after the start, before this point).
      EXPECT_GE(decided - log->lastProgress, limit);
    } else {
      EXPECT_EQ(run.end.status, 0) << run.end.err;
      EXPECT_EQ(run.end.out, R"([{"end":0.75,"start":0.5,"text":"Done."}])");
    }
    EXPECT_EQ(run.end.calls(), 1);
  }
}

// The real recognizer reports its progress through the file: while reading it and after each
// utterance, all before its result.
TEST(SpeechTool, RealRecognitionReportsProgressBeforeItsResult) {
  testing::TempDir dir;
  const std::string raw = "-f s16le -ar 16000 -ac 1 -i " + testing::kGoForwardRaw;
  ASSERT_TRUE(testing::ffmpeg(raw + " " + raw + " " + raw +
                              " -filter_complex \"[0:a]apad=pad_dur=1[a];[1:a]apad=pad_dur=1[b];"
                              "[a][b][2:a]concat=n=3:v=0:a=1\" -c:a aac " +
                              dir.file("thrice.m4a")));
  std::mutex mutex;
  std::condition_variable done;
  int progressCalls = 0;
  int progressAfterResult = 0;
  std::optional<RecognitionResult> final;
  PocketsphinxRecognizer recognizer(usEnglishPocketsphinxModel());
  RecognitionRequest request;
  request.path = dir.file("thrice.m4a");
  auto task = recognizer.recognitionTask(
      request,
      [&](const RecognitionResult* result, const Error* error) {
        ASSERT_EQ(error, nullptr) << error->localizedDescription();
        std::lock_guard lock(mutex);
        if (result && result->isFinal) final = *result;
        done.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        ++progressCalls;
        if (final) ++progressAfterResult;
      });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return final.has_value(); });
  lock.unlock();
  task.reset();
  // Three utterances and the packets of about ten seconds of AAC.
  EXPECT_GT(progressCalls, 3 + 100);
  EXPECT_EQ(progressAfterResult, 0);
  EXPECT_EQ(final->segments.size(), 12u);
}

TEST(SpeechTool, UnsupportedRecognizersGiveTheOnDeviceMessage) {
  DeviceSpeechAuthorizer authorizer;
  // No recognizer for the locale, and a recognizer whose model is not installed.
  const std::function<std::unique_ptr<SpeechRecognizer>(const std::string&)> makers[] = {
      [](const std::string&) { return nullptr; },
      [](const std::string&) {
        return std::make_unique<PocketsphinxRecognizer>(
            PocketsphinxModel{"/nonexistent/hmm", "/nonexistent/lm.bin", "/nonexistent/dict"});
      },
  };
  for (const auto& make : makers) {
    ToolRun run;
    run.run({"norvane-speech", testing::kLibrivoxClip, "en-US"}, authorizer, make);
    EXPECT_EQ(run.end.status, 1);
    EXPECT_EQ(run.end.err, kUnavailableMessage);
  }
}

TEST(SpeechTool, AsksForOnDeviceFinalResultsWithPunctuation) {
  DeviceSpeechAuthorizer authorizer;
  auto request = std::make_shared<RecognitionRequest>();
  ToolRun run;
  run.run({"norvane-speech", "/tmp/clip.m4a", "en-US"}, authorizer, [&](const std::string&) {
    return std::make_unique<ScriptedRecognizer>(
        std::vector<ScriptedRecognizer::Call>{{RecognitionResult{true, {}}, std::nullopt}},
        request);
  });
  EXPECT_EQ(request->path, "/tmp/clip.m4a");
  EXPECT_TRUE(request->requiresOnDeviceRecognition);
  EXPECT_FALSE(request->shouldReportPartialResults);
  EXPECT_TRUE(request->addsPunctuation);
  EXPECT_EQ(run.end.status, 0);
  EXPECT_EQ(run.end.out, "[]");
}

TEST(SpeechTool, HandlerCallsBecomeOneOutcome) {
  using Call = ScriptedRecognizer::Call;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const RecognitionResult partial{false, {{0.5, 0.2, "partial"}}};
  const Error error{kAudioErrorDomain, 4, "The audio file could not be decoded: broken."};
  struct Case {
    const char* name;
    std::vector<Call> calls;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"final result: end is start plus the duration, or plus 0.05 when shorter or not a number",
       {{partial, std::nullopt},
        {RecognitionResult{true, {{0.5, 0.25, "Hello"}, {1.0, 0.0, "there"}, {2.0, nan, "you."}}},
         std::nullopt}},
       0,
       R"([{"end":0.75,"start":0.5,"text":"Hello"},{"end":1.05,"start":1.0,"text":"there"},)"
       R"({"end":2.05,"start":2.0,"text":"you."}])",
       ""},
      {"error",
       {{partial, std::nullopt}, {std::nullopt, error}},
       1,
       "",
       error.localizedDescription()},
      {"result and error together: the final result counts",
       {{RecognitionResult{true, {}}, error}},
       0,
       "[]",
       ""},
      // Success with no output would leave the studio with nothing to read and no reason.
      {"text that is not UTF-8",
       {{RecognitionResult{true, {{0.0, 0.1, "caf\xe9"}}}, std::nullopt}},
       1,
       "",
       kUnwritableResultMessage},
      // A note (why the captions are from one pass) goes beside a success only: the studio reads
      // standard error as the message to show when the status is 1.
      {"final result with a note",
       {{RecognitionResult{true, {{0.5, 0.25, "Hello"}}, "norvane-speech: a note"}, std::nullopt}},
       0,
       R"([{"end":0.75,"start":0.5,"text":"Hello"}])",
       "norvane-speech: a note"},
      {"a note beside a result that cannot be written is dropped",
       {{RecognitionResult{true, {{0.0, 0.1, "caf\xe9"}}, "norvane-speech: a note"}, std::nullopt}},
       1,
       "",
       kUnwritableResultMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceSpeechAuthorizer authorizer;
    ToolRun run;
    run.run({"norvane-speech", "/tmp/clip.m4a", "en-US"}, authorizer,
            [&](const std::string&) { return std::make_unique<ScriptedRecognizer>(c.calls); });
    EXPECT_EQ(run.end.status, c.status);
    EXPECT_EQ(run.end.out, c.out);
    EXPECT_EQ(run.end.err, c.err);
  }
}

}  // namespace
}  // namespace norvane::speech
