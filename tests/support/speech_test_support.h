#pragma once

// Helpers shared by the speech tests: a private temporary folder and test media made with the
// ffmpeg command-line tool from the pocketsphinx test recordings.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace norvane::speech::testing {

// "go forward ten meters", 16 kHz mono s16le, 2.786 s.
inline const std::string kGoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";
// A 7.1 s sentence read by one speaker.
inline const std::string kLibrivoxClip =
    "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav";

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "speech-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs ffmpeg quietly with `arguments` (everything after "ffmpeg -y"); false if it failed.
inline bool ffmpeg(const std::string& arguments) {
  const std::string command = "ffmpeg -nostdin -v error -y " + arguments;
  return std::system(command.c_str()) == 0;
}

// The goforward recording as `output`, with any extra encoding arguments (rate, channels, codec).
inline bool makeGoForward(const std::string& output, const std::string& encoding = "") {
  return ffmpeg("-f s16le -ar 16000 -ac 1 -i " + kGoForwardRaw + " " + encoding + " " + output);
}

// A copy of the WAV file `source` that stops `extraBytes` into the sample frame (a sample of each
// channel) that begins at `seconds`, as a copy that stopped part way: at a frame's start for 0,
// inside it otherwise. False when `source` has no "fmt " chunk before its "data" chunk.
inline bool cutWav(const std::string& source, const std::string& destination, double seconds,
                   size_t extraBytes) {
  std::ifstream in(source, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto le = [&](size_t at, int count) {
    uint64_t v = 0;
    for (int i = count - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
  };
  uint64_t rate = 0, frameBytes = 0;
  // RIFF chunks after the "WAVE" tag: a four-letter name, a little-endian size, the contents
  // (padded to an even size).
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const std::string name = bytes.substr(at, 4);
    const uint64_t size = le(at + 4, 4);
    if (name == "fmt " && at + 22 <= bytes.size()) {
      rate = le(at + 12, 4);
      frameBytes = le(at + 20, 2);
    } else if (name == "data") {
      if (rate == 0 || frameBytes == 0) return false;
      const uint64_t frames = static_cast<uint64_t>(std::llround(seconds * rate));
      const size_t cut = at + 8 + frames * frameBytes + extraBytes;
      if (cut > bytes.size()) return false;
      std::ofstream(destination, std::ios::binary) << bytes.substr(0, cut);
      return true;
    }
    at += 8 + size + (size & 1);
  }
  return false;
}

}  // namespace norvane::speech::testing
