/*
 * Drives a capture child process with one-line JSON commands, picks its answering events out of
 * its output, and checks the recorded file against the last of them. Missing events are non-fatal
 * failures that yield null JSON, so a caller's test keeps running.
 */
#include "tests/support/recording_session.h"

#include <gtest/gtest.h>

#include <cmath>

namespace norvane::test {

using Json = nlohmann::json;

std::pair<Json, Json> startRecording(ChildProcess& capture, Json start,
                                     std::chrono::seconds patience) {
  start["command"] = "start";
  capture.write(start.dump() + "\n");
  // A missing first event doesn't skip the second wait, so the call can take twice `patience`.
  auto prepared = capture.waitForLine("\"prepared\"", patience);
  EXPECT_TRUE(prepared) << "no prepared event";
  auto started = capture.waitForLine("\"started\"", patience);
  EXPECT_TRUE(started) << "no started event";
  return {prepared ? Json::parse(*prepared) : Json(), started ? Json::parse(*started) : Json()};
}

Json stopRecording(ChildProcess& capture) {
  capture.write("{\"command\":\"stop\"}\n");
  auto finished = capture.waitForLine("\"finished\"", std::chrono::seconds(60));
  EXPECT_TRUE(finished) << "no finished event";
  return finished ? Json::parse(*finished) : Json();
}

Json probeCounted(const std::string& path, const std::string& entries) {
  // -count_frames makes ffprobe decode the stream, so nb_read_frames is counted rather than taken
  // from the container's header.
  auto r = runProcess({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries", entries,
                       "-of", "json", path});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.exitStatus == 0 ? Json::parse(r.out) : Json::object();
}

void expectVideoMatches(const Json& probe, const Json& finished, int width, int height, int fps) {
  ASSERT_EQ(probe["streams"].size(), 1u);
  const Json& s = probe["streams"][0];
  EXPECT_EQ(s["codec_name"], "h264");
  EXPECT_EQ(s["width"], width);
  EXPECT_EQ(s["height"], height);
  const double duration = finished["duration"];
  const double n = duration * fps;
  // The duration must be a whole number of frame periods: at 30 fps, 2.5 s gives 75 and passes,
  // 2.51 s gives 75.3 and fails.
  EXPECT_NEAR(n, std::round(n), 1e-9);
  EXPECT_GE(n, 1);
  // ffprobe writes durations and frame counts as JSON strings, hence the parsing.
  EXPECT_NEAR(std::stod(s["duration"].get<std::string>()), duration, 0.002);
  EXPECT_NEAR(std::stod(probe["format"]["duration"].get<std::string>()), duration, 0.002);
  const int frames = std::stoi(s["nb_read_frames"].get<std::string>());
  EXPECT_GE(frames, 1);
  EXPECT_GE(frames, finished["frames"].get<int>());
  // For 50 counted frames over 2.6 s the file may hold 50 to 53.
  EXPECT_LE(frames, finished["frames"].get<int>() + 1 + static_cast<int>(duration));
}

}  // namespace norvane::test
