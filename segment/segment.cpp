#include "segment/segment.h"

#include <cerrno>
#include <cmath>
#include <memory>

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

extern "C" {
#include <libavutil/frame.h>
}

#include "platform/core/log.h"
#include "platform/mp4/exclusive_file.h"
#include "segment/frame_gate.h"
#include "segment/frame_preparer.h"
#include "segment/geometry.h"
#include "segment/guided_filter.h"
#include "segment/matte_writer.h"
#include "segment/model_location.h"
#include "segment/person_segmenter.h"
#include "segment/video_reader.h"

namespace kestrava {
namespace {

constexpr int kMaxFrameRate = 60;
// The matte in limited-range luma: probability 0 is black, 1 is white.
constexpr uint8_t kBlack = 16;
constexpr uint8_t kWhite = 235;

// Flushes denormal floats to zero on this thread while alive: the model's near-zero probabilities
// and the filter's sums would otherwise fall into the slow denormal path.
class FlushDenormals {
 public:
  FlushDenormals() {
#if defined(__SSE__)
    saved_ = _mm_getcsr();
    _mm_setcsr(saved_ | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
  }
  ~FlushDenormals() {
#if defined(__SSE__)
    _mm_setcsr(saved_);
#endif
  }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  unsigned saved_ = 0;
};

bool allFinite(const float* values, size_t count) {
  float sum = 0.0f;
  for (size_t i = 0; i < count; ++i) sum += values[i] * 0.0f;  // NaN or infinity taints the sum
  return sum == 0.0f;
}

Status segmentInto(const std::string& input, PartialOutput& output, std::FILE* progress) {
  FlushDenormals flushDenormals;

  if (Status e = output.refuseExisting(); !e.ok()) return e;

  // Opening the input. Everything that can be wrong with the input is found before the output
  // file is made.
  auto opened = VideoReader::open(input);
  if (!opened) return opened.error();
  std::unique_ptr<VideoReader> reader = std::move(opened.value());
  const Transform transform = reader->preferredTransform();
  const Size oriented = applyTransform(reader->naturalSize(), transform);
  const std::optional<int64_t> height = outputHeight(oriented);
  // The encoder takes int sizes; a matte taller than H.264 allows would fail there anyway.
  if (!height || *height > (1 << 16)) return maskError(kMaskNoUsableSize, kNoUsableSizeMessage);
  const int outputHeightPx = static_cast<int>(*height);

  auto model = locateModel(modelFileName(oriented.width, oriented.height), modelPlaces());
  if (!model) return model.error();
  auto loaded = PersonSegmenter::load(model.value().string());
  if (!loaded) return loaded.error();
  NORVANE_LOG(kInfo, "segment") << "input " << reader->naturalSize().width << "x"
                                << reader->naturalSize().height << " at " << reader->frameRateNum()
                                << "/" << reader->frameRateDen() << " fps, upright "
                                << oriented.width << "x" << oriented.height << "; matte "
                                << kOutputWidth << "x" << outputHeightPx << "; model "
                                << model.value().string() << " (" << (*loaded)->inputWidth() << "x"
                                << (*loaded)->inputHeight() << " on XNNPACK)";
  std::unique_ptr<PersonSegmenter> segmenter = std::move(loaded.value());
  if (Status e = reader->start(); !e.ok()) return e;

  // The writer.
  MatteWriterSettings settings;
  settings.width = kOutputWidth;
  settings.height = outputHeightPx;
  settings.timeBaseNum = reader->timeBaseNum();
  settings.timeBaseDen = reader->timeBaseDen();
  settings.frameRateNum = reader->frameRateNum();
  settings.frameRateDen = reader->frameRateDen();
  if (static_cast<double>(settings.frameRateNum) / settings.frameRateDen > kMaxFrameRate) {
    settings.frameRateNum = kMaxFrameRate;
    settings.frameRateDen = 1;
  }
  auto file = output.create();
  if (!file) return file.error();
  auto created = MatteWriter::create(std::move(file.value()), output.path(), settings);
  if (!created) return created.error();
  std::unique_ptr<MatteWriter> writer = std::move(created.value());
  if (Status e = writer->start(); !e.ok()) return e;

  FramePreparer preparer(orientationOf(transform), segmenter->inputWidth(),
                         segmenter->inputHeight(), kOutputWidth, outputHeightPx);
  GuidedFilter filter(segmenter->inputWidth(), segmenter->inputHeight(), kOutputWidth,
                      outputHeightPx);
  const size_t maskSize =
      static_cast<size_t>(segmenter->inputWidth()) * static_cast<size_t>(segmenter->inputHeight());

  // The frame loop.
  FrameGate gate;
  Progress progressLines;
  MediaTime lastTaken{0, 1, 1};
  for (;;) {
    auto next = reader->next();
    if (!next) return next.error();
    DecodedFrame& decoded = next.value();
    if (!decoded.frame) break;    // end of the track
    if (!decoded.time) continue;  // a frame without a time cannot be placed: skipped
    const MediaTime time = *decoded.time;
    if (!gate.take(time.seconds())) continue;
    lastTaken = time;

    if (Status e = preparer.prepare(decoded.frame.get(), segmenter->input()); !e.ok()) return e;
    decoded.frame.reset();  // the decoder may reuse the picture now
    if (Status e = segmenter->run(); !e.ok()) return e;
    if (!allFinite(segmenter->output(), maskSize)) return maskError(kMaskNoMask, kNoMaskMessage);

    auto buffer = writer->frameBuffer();
    if (!buffer) return buffer.error();
    FramePtr picture = std::move(buffer.value());
    filter.apply(preparer.lowGuide(), preparer.lowGuideStride(), segmenter->output(),
                 preparer.guide(), preparer.guideStride(), picture->data[0], picture->linesize[0],
                 kBlack, kWhite);
    if (Status e = writer->append(std::move(picture), time); !e.ok()) return e;

    if (auto line = progressLines.frameWritten(decoded.end.value_or(time))) {
      if (std::fputs(line->c_str(), progress) < 0 || std::fflush(progress) != 0) {
        return posixFailure(errno != 0 ? errno : EIO, "Could not write the progress");
      }
    }
  }

  // Finishing: the last picture is held until the end of the source. Only a whole file takes the
  // output's name.
  if (Status e = writer->finish(later(reader->duration(), lastTaken)); !e.ok()) return e;
  NORVANE_LOG(kInfo, "segment") << "the matte is written, up to " << lastTaken.seconds() << " s";
  return output.commit();
}

}  // namespace

Status segment(const std::string& input, PartialOutput& output, std::FILE* progress) {
  const Status result = segmentInto(input, output, progress);
  if (!result.ok()) output.discard();
  return result;
}

}  // namespace kestrava
