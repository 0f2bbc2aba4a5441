/*
 * Checks the JPEG index against clips whose layout is known because each test assembles the bytes
 * itself. The fixture compresses a few small grey pictures and owns a temporary directory; its
 * helper writes a byte string there and indexes it through a window of a chosen size. The table
 * test records where each whole picture lands while it builds a clip, then expects exactly those
 * spans. Two further tests cover marker bytes inside a comment segment and a descriptor that
 * cannot be read.
 */
#include "platform/v4l2/jpeg_file_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/v4l2/fake_v4l2_camera.h"

namespace norvane {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

Bytes solidJpeg(int width, int height, uint8_t grey) {
  const Bytes bgra(static_cast<size_t>(width) * height * 4, grey);
  return FakeV4l2Camera::encodeJpeg(bgra.data(), width, height, width * 4);
}

class JpegFileIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this must be a writable array.
    char templ[] = "/tmp/norvane-jpeg-index-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = templ;
    // Three small pictures of different lengths, so that a span taken from the wrong picture
    // shows.
    pictures = {solidJpeg(16, 8, 40), solidJpeg(24, 16, 120), solidJpeg(8, 8, 200)};
    // encodeJpeg returns an empty vector on failure. The bound also keeps the cuts and the
    // insertion made by the tests inside the picture.
    for (const Bytes& p : pictures) ASSERT_GT(p.size(), 8u);
  }
  void TearDown() override { fs::remove_all(root); }

  // Indexes `bytes` written to a file, through a window of `windowBytes`.
  Result<std::vector<JpegSpan>> index(const Bytes& bytes, size_t windowBytes) {
    const fs::path file = root / "clip.mjpeg";
    // The stream is a temporary, destroyed at the end of this statement, so the bytes are flushed
    // before the file is reopened below.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // ASSERT_GE would need a function returning void. After a failed open, pread on -1 gives an
    // error result, which the callers assert on.
    EXPECT_GE(fd, 0);
    auto result = indexJpegFile(fd, windowBytes);
    ::close(fd);
    return result;
  }

  fs::path root;
  std::vector<Bytes> pictures;
};

// A clip built from pieces: whole pictures (which the index must find where they were put),
// cut-off pictures and other bytes (which it must skip).
struct Piece {
  enum Kind { kPicture, kCutOff, kBytes } kind;
  int picture = 0;  // kPicture, kCutOff
  size_t keep = 0;  // kCutOff: the bytes of the picture that remain
  Bytes bytes{};    // kBytes
};

TEST_F(JpegFileIndexTest, FindsTheWholePicturesAndSkipsWhatIsNotOne) {
  const size_t half = pictures[2].size() / 2;
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  // Holds stuffed, fill and EOI bytes but no SOI. Its final 0xFF lands right before a picture's
  // own FF D8, so the search must advance one byte after a mismatch, not two.
  const Bytes noise = {0x00, 0x13, 0xFF, 0x00, 0xFF, 0xFF, 0xD9, 0x42, 0xFF};
  // In the oversized header case, FF FF is a length of 65535, which sends the walk past the end of
  // the file, where bytes read as -1.
  const Case cases[] = {
      {"three pictures", {{Piece::kPicture, 0}, {Piece::kPicture, 1}, {Piece::kPicture, 2}}},
      {"the last one truncated",
       {{Piece::kPicture, 0}, {Piece::kPicture, 1}, {Piece::kCutOff, 2, half}}},
      {"truncated inside its headers", {{Piece::kPicture, 0}, {Piece::kCutOff, 1, 5}}},
      {"garbage between and around the pictures",
       {{Piece::kBytes, 0, 0, noise},
        {Piece::kPicture, 0},
        {Piece::kBytes, 0, 0, {0xFF, 0xD8, 0x00, 0x01, 0x02}},  // an SOI, then no marker
        {Piece::kPicture, 1},
        {Piece::kBytes, 0, 0, noise},
        {Piece::kPicture, 2},
        {Piece::kBytes, 0, 0, noise}}},
      {"a cut-off picture before a whole one",
       {{Piece::kCutOff, 0, pictures[0].size() - 2}, {Piece::kPicture, 1}}},
      {"a header whose length runs past the end",
       {{Piece::kPicture, 0}, {Piece::kBytes, 0, 0, {0xFF, 0xD8, 0xFF, 0xE0, 0xFF, 0xFF, 0x00}}}},
      {"only garbage", {{Piece::kBytes, 0, 0, noise}}},
      {"an empty file", {}},
  };
  for (const Case& c : cases) {
    Bytes bytes;
    std::vector<JpegSpan> expected;
    for (const Piece& p : c.pieces) {
      // Must run before the insert below, while bytes.size() is still the offset at which this
      // picture will start.
      if (p.kind == Piece::kPicture) expected.push_back({bytes.size(), pictures[p.picture].size()});
      const Bytes& from = p.kind == Piece::kBytes ? p.bytes : pictures[p.picture];
      const size_t n = p.kind == Piece::kCutOff ? p.keep : from.size();
      bytes.insert(bytes.end(), from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // A window of one byte moves on every byte; one of seven cuts markers and lengths apart.
    for (const size_t window : {size_t{1}, size_t{7}, kJpegIndexWindowBytes}) {
      SCOPED_TRACE(std::string(c.name) + ", window " + std::to_string(window));
      auto spans = index(bytes, window);
      ASSERT_TRUE(spans.ok()) << spans.error().fullDescription();
      ASSERT_EQ(spans->size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*spans)[i].offset, expected[i].offset) << "picture " << i;
        EXPECT_EQ((*spans)[i].length, expected[i].length) << "picture " << i;
      }
    }
  }
}

TEST_F(JpegFileIndexTest, AMarkerInsideACommentDoesNotEndThePicture) {
  Bytes picture = pictures[0];
  // The length 00 06 counts its own two bytes and the four after it, so the walk goes from offset
  // 2 to 2 + 2 + 6 = 10, past the inner FF D9. A plain search for EOI would end the picture at 10.
  picture.insert(picture.begin() + 2, {0xFF, 0xFE, 0x00, 0x06, 0xFF, 0xD8, 0xFF, 0xD9});
  auto spans = index(picture, 7);
  ASSERT_TRUE(spans.ok());
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ((*spans)[0].offset, 0u);
  EXPECT_EQ((*spans)[0].length, picture.size());
}

TEST_F(JpegFileIndexTest, AFileThatCannotBeReadIsAnError) {
  // Opening a directory read-only succeeds; the failure comes from the first pread, with EISDIR.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto spans = indexJpegFile(fd);
  ::close(fd);
  ASSERT_FALSE(spans.ok());
  EXPECT_EQ(spans.error().domain, "NSPOSIXErrorDomain");
  EXPECT_EQ(spans.error().code, EISDIR);
}

}  // namespace
}  // namespace norvane
