#pragma once

// Helpers shared by the speech tests: a private temporary folder and test media made with the
// ffmpeg command-line tool from the pocketsphinx test recordings.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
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

}  // namespace norvane::speech::testing
