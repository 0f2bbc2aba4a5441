#include "speech/utterance_splitter.h"

#include <algorithm>
#include <cmath>

namespace norvane::speech {
namespace {

constexpr double kFrameSeconds = 0.01;
// Below this a frame is digital silence (zeros, or a muted input's last bit of dither), not a room.
constexpr double kDigitalSilenceDbfs = -90.0;

// Level of each 10 ms frame in dB below full scale.
std::vector<double> frameLevelsDbfs(const PcmAudio& audio, size_t frameSamples) {
  const size_t frameCount = (audio.samples.size() + frameSamples - 1) / frameSamples;
  std::vector<double> levels(frameCount);
  for (size_t frame = 0; frame < frameCount; ++frame) {
    const size_t begin = frame * frameSamples;
    const size_t end = std::min(begin + frameSamples, audio.samples.size());
    double energy = 0.0;
    for (size_t i = begin; i < end; ++i) {
      const double sample = audio.samples[i] / 32768.0;
      energy += sample * sample;
    }
    levels[frame] = 10.0 * std::log10(energy / static_cast<double>(end - begin) + 1e-12);
  }
  return levels;
}

double percentile(std::vector<double> values, double fraction) {
  const size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index),
                   values.end());
  return values[index];
}

struct FrameRange {
  size_t begin;
  size_t end;
};

// Cuts a run of speech longer than `maxFrames` at its quietest 100 ms, keeping both halves at
// least a quarter of the run long so that the cut falls inside a natural dip, not at the edges.
void cutLongRun(const std::vector<double>& levels, FrameRange run, size_t maxFrames,
                std::vector<FrameRange>& out) {
  if (run.end - run.begin <= maxFrames) {
    out.push_back(run);
    return;
  }
  const size_t length = run.end - run.begin;
  const size_t window = 10;
  size_t bestCut = run.begin + length / 2;
  double bestLevel = INFINITY;
  for (size_t cut = run.begin + length / 4; cut + window <= run.end - length / 4; ++cut) {
    double sum = 0.0;
    for (size_t i = cut; i < cut + window; ++i) sum += levels[i];
    if (sum < bestLevel) {
      bestLevel = sum;
      bestCut = cut + window / 2;
    }
  }
  cutLongRun(levels, {run.begin, bestCut}, maxFrames, out);
  cutLongRun(levels, {bestCut, run.end}, maxFrames, out);
}

}  // namespace

std::vector<SampleRange> splitUtterances(const PcmAudio& audio,
                                         const UtteranceSplitOptions& options) {
  if (audio.samples.empty() || audio.sampleRateHz <= 0) return {};
  const size_t frameSamples =
      std::max<size_t>(1, static_cast<size_t>(std::lround(audio.sampleRateHz * kFrameSeconds)));
  const std::vector<double> levels = frameLevelsDbfs(audio, frameSamples);
  auto frames = [](double seconds) {
    return static_cast<size_t>(std::lround(seconds / kFrameSeconds));
  };

  // The background is measured where there is any sound at all: stretches of digital silence
  // (muted input, gaps between joined clips) would otherwise pull the floor far below the room
  // noise, and every breath would count as speech.
  std::vector<double> sounding;
  for (double level : levels) {
    if (level > kDigitalSilenceDbfs) sounding.push_back(level);
  }
  if (sounding.empty()) return {};
  const double floorDb = percentile(sounding, 0.10);
  const double peakDb = percentile(sounding, 0.99);
  if (peakDb < options.silenceFloorDbfs) return {};

  // Speech is what rises well above the background. When the recording has almost no dynamic range
  // (speech cut tight, or steady noise) there are no pauses to find: it is one utterance, and the
  // recognizer decides whether it holds words.
  std::vector<FrameRange> runs;
  if (peakDb - floorDb < 10.0) {
    size_t first = 0;
    size_t last = levels.size();
    while (levels[first] <= kDigitalSilenceDbfs) ++first;
    while (levels[last - 1] <= kDigitalSilenceDbfs) --last;
    runs.push_back({first, last});
  } else {
    const double thresholdDb = floorDb + std::max(6.0, 0.25 * (peakDb - floorDb));
    const size_t minPause = std::max<size_t>(1, frames(options.minPauseSeconds));
    size_t frame = 0;
    while (frame < levels.size()) {
      if (levels[frame] <= thresholdDb) {
        ++frame;
        continue;
      }
      // Extend the run over any dip shorter than a pause.
      size_t end = frame + 1;
      size_t quiet = 0;
      for (size_t i = end; i < levels.size() && quiet < minPause; ++i) {
        if (levels[i] > thresholdDb) {
          end = i + 1;
          quiet = 0;
        } else {
          ++quiet;
        }
      }
      if (end - frame >= frames(options.minSpeechSeconds)) runs.push_back({frame, end});
      frame = end;
    }
  }

  std::vector<FrameRange> cut;
  for (const FrameRange& run : runs) {
    cutLongRun(levels, run, std::max<size_t>(1, frames(options.maxUtteranceSeconds)), cut);
  }

  // Pad each utterance into the pauses around it, never past the middle of a pause, so that
  // neighbours do not overlap, and never into digital silence: frames of nothing would skew the
  // utterance's cepstral mean, which the recognizer normalises by.
  const size_t padding = frames(options.paddingSeconds);
  std::vector<SampleRange> utterances;
  utterances.reserve(cut.size());
  for (size_t i = 0; i < cut.size(); ++i) {
    size_t begin = cut[i].begin;
    for (size_t step = 0; step < padding && begin > 0; ++step) {
      if (levels[begin - 1] <= kDigitalSilenceDbfs) break;
      --begin;
    }
    size_t end = cut[i].end;
    for (size_t step = 0; step < padding && end < levels.size(); ++step) {
      if (levels[end] <= kDigitalSilenceDbfs) break;
      ++end;
    }
    if (i > 0) begin = std::max(begin, (cut[i - 1].end + cut[i].begin + 1) / 2);
    if (i + 1 < cut.size()) end = std::min(end, (cut[i].end + cut[i + 1].begin + 1) / 2);
    utterances.push_back(
        {begin * frameSamples, std::min(end * frameSamples, audio.samples.size())});
  }
  return utterances;
}

}  // namespace norvane::speech
