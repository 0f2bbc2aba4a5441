/*
 * Checks the converter through its two entry points: readable formats are built, converted and
 * compared sample by sample, and unreadable ones must yield no converter. Both tests describe
 * formats with one helper that fills in a consistent packed layout, so a refusal can be traced to
 * the one property a case changes.
 */
#include "capture/media/pcm_converter.h"

#include <gtest/gtest.h>

#include <cstring>

namespace norvane {
namespace {

// The frame size uses the same whole-byte division as the converter, so 20 bits on 6 channels
// gives 12 bytes and passes the packing check; the bit count itself has to be refused.
AudioFormat pcm(uint32_t bits, uint32_t flags, uint32_t channels) {
  AudioFormat f;
  f.sampleRate = 48000;
  f.formatID = kAudioFormatLinearPCM;
  f.formatFlags = flags;
  f.bitsPerChannel = bits;
  f.channelsPerFrame = channels;
  bool planar = flags & kAudioFormatFlagIsNonInterleaved;
  f.bytesPerFrame = bits / 8 * (planar ? 1 : channels);
  f.bytesPerPacket = f.bytesPerFrame;
  f.framesPerPacket = 1;
  return f;
}

constexpr uint32_t kInt = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
constexpr uint32_t kFloat = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;

TEST(PcmConverter, ReadsEachSampleLayoutAsFloatPlanes) {
  struct Case {
    AudioFormat format;
    std::vector<std::vector<uint8_t>> planes;
    std::vector<float> expected;  // planes, channel after channel
  };
  // The braced list needs arguments of a single type, hence the explicit int16_t casts. Bytes are
  // appended in native order, as the converter reads them.
  auto bytes = [](auto... values) {
    std::vector<uint8_t> out;
    for (auto v : {values...}) {
      uint8_t b[sizeof v];
      std::memcpy(b, &v, sizeof v);
      out.insert(out.end(), b, b + sizeof v);
    }
    return out;
  };
  // Input runs frame by frame, expected output channel by channel: in the first case the frames
  // (16384, -32768) and (0, 8192) become 0.5, 0 for channel 0 and -1, 0.25 for channel 1.
  std::vector<Case> cases = {
      {pcm(16, kInt, 2),
       {bytes(int16_t(16384), int16_t(-32768), int16_t(0), int16_t(8192))},
       {0.5f, 0.0f, -1.0f, 0.25f}},
      {pcm(24, kInt, 1), {{0x00, 0x00, 0x40, 0x00, 0x00, 0xC0}}, {0.5f, -0.5f}},
      {pcm(32, kInt, 1), {bytes(int32_t(1) << 30)}, {0.5f}},
      {pcm(32, kFloat, 3), {bytes(0.75f, 0.5f, 0.0f)}, {0.75f, 0.5f, 0.0f}},
      {pcm(32, kFloat | kAudioFormatFlagIsNonInterleaved, 2),
       {bytes(0.1f, 0.2f), bytes(0.3f, 0.4f)},
       {0.1f, 0.2f, 0.3f, 0.4f}},
      {pcm(64, kFloat, 1), {bytes(-0.25)}, {-0.25f}},
      {pcm(8, kAudioFormatFlagIsPacked, 1), {{192, 64}}, {0.5f, -0.5f}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto converter = PcmConverter::make(c.format);
    ASSERT_TRUE(converter) << i;
    AudioData data;
    data.format = c.format;
    data.frames = static_cast<int64_t>(c.expected.size() / c.format.channelsPerFrame);
    data.planes = c.planes;
    std::vector<float> out(c.expected.size());
    ASSERT_TRUE(converter->convert(data, out.data())) << i;
    // Exact comparison works because the integer samples scale to exact binary fractions and
    // 32-bit floats pass through unchanged.
    EXPECT_EQ(out, c.expected) << i;
    // A buffer too short for its frame count is refused.
    data.frames += 1;
    // The planes fit exactly, so one extra frame is too many. The refusal must precede any write,
    // as `out` has no room for that frame either.
    EXPECT_FALSE(converter->convert(data, out.data())) << i;
  }
}

TEST(PcmConverter, RefusesFormatsItCannotRead) {
  AudioFormat aac;
  aac.formatID = kAudioFormatMPEG4AAC;
  aac.channelsPerFrame = 6;
  EXPECT_FALSE(PcmConverter::make(aac));
  EXPECT_FALSE(PcmConverter::make(pcm(16, kInt | 2 /* big-endian */, 6)));
  EXPECT_FALSE(PcmConverter::make(pcm(20, kInt, 6)));
  // Packed, this would be 3 × 6 = 18 bytes per frame, so the 24 set below fail the comparison.
  AudioFormat padded = pcm(24, kInt, 6);
  padded.bytesPerFrame = 4 * 6;  // 24 bits in 32: not packed
  EXPECT_FALSE(PcmConverter::make(padded));
  // With no channels the frame size is 0 on both sides, so the channel count check has to catch
  // it.
  EXPECT_FALSE(PcmConverter::make(pcm(32, kFloat, 0)));
}

}  // namespace
}  // namespace norvane
