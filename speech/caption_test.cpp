#include "speech/caption.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace norvane::speech {
namespace {

TEST(Caption, EndIsStartPlusDurationButAtLeastFiftyMilliseconds) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double timestamp;
    double duration;
    double end;
  };
  const Case cases[] = {
      {1.0, 0.3, 1.3},   {2.0, 0.0, 2.05}, {2.0, 0.05, 2.05}, {2.0, 0.01, 2.05},
      {3.0, -1.0, 3.05}, {4.0, nan, 4.05}, {0.0, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration);
    const CaptionItem item = captionItem({c.timestamp, c.duration, "word"});
    EXPECT_EQ(item.start, c.timestamp);
    EXPECT_DOUBLE_EQ(item.end, c.end);
    EXPECT_EQ(item.text, "word");
  }
}

TEST(Caption, JsonIsOneCompactArrayOfThreeMemberObjects) {
  EXPECT_EQ(captionJson({}), "[]");
  const std::optional<std::string> json =
      captionJson({{0.46, 0.64, "Go"}, {1.53, 2.12, "meters."}, {3.0, 3.05, "say \"hi\"\n"}});
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find('\n'), std::string::npos);
  EXPECT_EQ(json->find(' ', 0), json->find("say") + 3);  // the only space is inside a text
  const nlohmann::json parsed = nlohmann::json::parse(*json);
  ASSERT_EQ(parsed.size(), 3u);
  EXPECT_EQ(parsed[0], (nlohmann::json{{"start", 0.46}, {"end", 0.64}, {"text", "Go"}}));
  EXPECT_EQ(parsed[2]["text"], "say \"hi\"\n");
}

// "1.53" for 153 hundredths, "2.0" for 200 (the JSON writer marks a whole number of seconds as a
// fraction): the decimal written from the integers, independent of any double.
std::string hundredths(long long count) {
  const long long rest = count % 100;
  std::string text = std::to_string(count / 100) + '.' + static_cast<char>('0' + rest / 10);
  if (rest % 10 != 0) text += static_cast<char>('0' + rest % 10);
  return text;
}

// Recognizers time words in whole 10 ms frames; the JSON shows each time as that decimal, with no
// tail from binary arithmetic (1.53, never 1.5299999999999998), over three hours of frames and
// every word length up to two seconds, the 50 ms minimum included.
TEST(Caption, FrameTimesPrintAsTheirDecimals) {
  for (long long startFrame = 0; startFrame < 3 * 3600 * 100; startFrame += 7) {
    const long long frames = 1 + startFrame % 200;
    const double start = static_cast<double>(startFrame * 160) / 16000;
    const double duration = static_cast<double>(frames) / 100;
    const std::optional<std::string> json = captionJson({captionItem({start, duration, "w"})});
    ASSERT_TRUE(json);
    const long long endFrame = startFrame + std::max(frames, 5LL);
    const std::string expected = "[{\"end\":" + hundredths(endFrame) +
                                 ",\"start\":" + hundredths(startFrame) + ",\"text\":\"w\"}]";
    ASSERT_EQ(*json, expected) << startFrame << " + " << frames;
  }
}

TEST(Caption, JsonRefusesWhatItCannotWrite) {
  EXPECT_FALSE(captionJson({{0.0, 0.1, "caf\xe9"}}));
  EXPECT_FALSE(captionJson({{std::numeric_limits<double>::quiet_NaN(), 0.1, "a"}}));
  EXPECT_FALSE(captionJson({{0.0, std::numeric_limits<double>::infinity(), "a"}}));
  EXPECT_TRUE(captionJson({{0.0, 0.1, "caf\xc3\xa9"}}));
}

}  // namespace
}  // namespace norvane::speech
