/*
 * Pins the exact text of the two error descriptions, and checks that Result and Status report
 * success and failure correctly.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace norvane {
namespace {

TEST(ErrorTest, DescriptionsCarryDomainCodeAndText) {
  Error described("Capture", 7,
                  "The selected screen or window is no longer available. Refresh sources and "
                  "choose again.");
  EXPECT_EQ(described.localizedDescription(),
            "The selected screen or window is no longer available. Refresh sources and choose "
            "again.");
  EXPECT_EQ(described.fullDescription(),
            "Error Domain=Capture Code=7 \"The selected screen or window is no longer available. "
            "Refresh sources and choose again.\" UserInfo={NSLocalizedDescription=The selected "
            "screen or window is no longer available. Refresh sources and choose again.}");

  // Without a description the generic sentence also stands in the quoted part, and UserInfo is
  // left out.
  Error bare("Capture", 5);
  EXPECT_EQ(bare.localizedDescription(), "The operation couldn’t be completed. (Capture error 5.)");
  EXPECT_EQ(
      bare.fullDescription(),
      "Error Domain=Capture Code=5 \"The operation couldn’t be completed. (Capture error 5.)\"");

  Error wrapped("Capture.Audio", 13, "Audio encoder could not start.",
                std::make_shared<Error>("FFmpeg", -22, "Invalid argument"));
  // Only the start of the nested error is searched for, so this case does not pin the rest of the
  // text.
  EXPECT_NE(wrapped.fullDescription().find("NSUnderlyingError=Error Domain=FFmpeg Code=-22"),
            std::string::npos);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  // Both lines rely on the implicit constructors of Result and would not compile if those became
  // explicit.
  Result<int> good = 4;
  Result<int> bad = Error("Capture", 8);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 4);
  // ASSERT ends the test here on failure, since error() on a Result that holds a value would
  // throw.
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, 8);
  EXPECT_FALSE(Status(Error("x", 1)).ok());
  EXPECT_TRUE(Status::success().ok());
}

}  // namespace
}  // namespace norvane
