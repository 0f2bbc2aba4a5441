/*
 * Pins the exact text of error lines, with and without a message, and the domain and code that the
 * builders store. Errors are made by the same builders the tool uses and mostly compared after
 * errorLine, so a change of wording, code number or layout shows up here.
 */
#include "segment/segment_error.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

namespace kestrava {
namespace {

TEST(SegmentErrorTest, DescribesAnErrorWithItsMessage) {
  EXPECT_EQ(errorLine(maskError(kMaskNoVideoTrack, kNoVideoTrackMessage)),
            "Error Domain=Mask Code=1 \"Camera video has no video track.\" "
            "UserInfo={NSLocalizedDescription=Camera video has no video track.}");
  EXPECT_EQ(errorLine(maskError(kMaskNoMask, kNoMaskMessage)),
            "Error Domain=Mask Code=3 \"Person segmentation returned no mask.\" "
            "UserInfo={NSLocalizedDescription=Person segmentation returned no mask.}");
}

TEST(SegmentErrorTest, DescribesAnErrorWithoutMessageGenerically) {
  // With no message the text is made from domain and code, and the UserInfo part is absent:
  // kMaskNotStarted gives "(Mask error 2.)".
  for (MaskErrorCode code :
       {kMaskNotStarted, kMaskNoBuffer, kMaskAppendRefused, kMaskNotFinished}) {
    EXPECT_EQ(errorLine(maskError(code)),
              "Error Domain=Mask Code=" + std::to_string(code) +
                  " \"The operation couldn’t be completed. (Mask error " + std::to_string(code) +
                  ".)\"");
  }
}

TEST(SegmentErrorTest, FfmpegErrorsCarryTheirLibraryText) {
  // The code keeps FFmpeg's negative form: ENOENT is 2, so the line says Code=-2.
  const Error e = ffmpegFailure(AVERROR(ENOENT), "Could not open the camera video x.mov");
  EXPECT_EQ(e.domain, "FFmpeg");
  EXPECT_EQ(e.code, AVERROR(ENOENT));
  EXPECT_EQ(
      errorLine(e),
      "Error Domain=FFmpeg Code=-2 \"Could not open the camera video x.mov: No such file or "
      "directory\" UserInfo={NSLocalizedDescription=Could not open the camera video x.mov: No "
      "such file or directory}");
}

TEST(SegmentErrorTest, StaysOneLineWhenAPathHoldsLineBreaks) {
  // The path holds one line feed and one carriage return; each must turn into a space, giving "a b
  // .mp4".
  const std::string d =
      errorLine(posixFailure(ENOENT, "Could not create the matte video a\nb\r.mp4"));
  EXPECT_EQ(d.find('\n'), std::string::npos);
  EXPECT_EQ(d.find('\r'), std::string::npos);
  EXPECT_NE(d.find("a b .mp4: No such file or directory"), std::string::npos);
}

}  // namespace
}  // namespace kestrava
