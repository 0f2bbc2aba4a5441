// `--capabilities` of the three programs: one JSON line on standard output, status 0, that says
// what works on the machine it runs on. Every line is also held to docs/capabilities.schema.json
// (event_schema_check.cpp).

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/e2e_support.h"
#include "tests/support/sound_server.h"
#include "tests/support/virtual_desktop.h"

namespace norvane {
namespace {

using Json = nlohmann::json;
using test::kCapture;
using test::runProcess;

// Runs `program --capabilities` in `env` and reads its one line.
Json capabilities(const std::string& program, const std::map<std::string, std::string>& env) {
  const test::ProcessResult r = runProcess({program, "--capabilities"}, "", env);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  const Json line = Json::parse(r.out, nullptr, false);
  EXPECT_TRUE(line.is_object()) << r.out;
  return line.is_object() ? line : Json::object();
}

TEST(CapabilitiesTest, OnAnX11DesktopWithASoundServerEveryFeatureButTheCameraWorks) {
  auto sound = test::SoundServer::start();
  ASSERT_TRUE(sound.ok()) << sound.error().fullDescription();
  auto desktop = test::VirtualDesktop::start();
  ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
  const std::string display = (*desktop)->displayName();
  const Json caps = capabilities(kCapture, {{"DISPLAY", display},
                                            {"PULSE_SERVER", (*sound)->serverAddress()},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"XDG_SESSION_TYPE", "x11"}});
  EXPECT_EQ(caps["program"], "norvane-capture");
  EXPECT_EQ(caps["session"]["type"], "x11");
  EXPECT_NE(caps["session"]["reason"].get<std::string>().find("DISPLAY is " + display),
            std::string::npos)
      << caps;
  EXPECT_EQ(caps["backends"]["screen"]["name"], "x11");
  EXPECT_EQ(caps["backends"]["screen"]["available"], true) << caps;
  // Xvfb has every extension; the desktop's PulseAudio is PulseAudio itself.
  EXPECT_NE(caps["backends"]["screen"]["detail"].get<std::string>().find("XInput 2.1"),
            std::string::npos);
  EXPECT_EQ(caps["backends"]["audio"]["name"], "pulseaudio");
  EXPECT_EQ(caps["backends"]["audio"]["available"], true) << caps;
  EXPECT_EQ(caps["backends"]["camera"]["name"], "v4l2");
  EXPECT_EQ(caps["backends"]["writer"]["available"], true) << caps;
  for (const char* feature :
       {"screen", "systemAudio", "microphone", "picker", "telemetry", "smoothCursor"}) {
    EXPECT_EQ(caps["features"][feature]["available"], true) << feature << ": " << caps;
  }
  // This machine has no camera device.
  EXPECT_EQ(caps["features"]["camera"]["available"], false) << caps;
  EXPECT_NE(caps["features"]["camera"]["reason"], "");
}

TEST(CapabilitiesTest, WithoutADisplayOrASoundServerEachFeatureSaysWhyNot) {
  const Json caps = capabilities(kCapture, {{"DISPLAY", ":239"},
                                            {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"XDG_SESSION_TYPE", ""}});
  EXPECT_EQ(caps["session"]["type"], "x11");
  EXPECT_EQ(caps["backends"]["screen"]["available"], false);
  EXPECT_NE(caps["backends"]["screen"]["detail"].get<std::string>().find(":239"), std::string::npos)
      << caps;
  EXPECT_EQ(caps["backends"]["audio"]["available"], false);
  EXPECT_NE(caps["backends"]["audio"]["detail"].get<std::string>().find("PULSE_SERVER"),
            std::string::npos)
      << caps;
  for (const char* feature :
       {"screen", "systemAudio", "microphone", "picker", "telemetry", "smoothCursor", "camera"}) {
    EXPECT_EQ(caps["features"][feature]["available"], false) << feature;
    EXPECT_NE(caps["features"][feature]["reason"], "") << feature;
  }
}

TEST(CapabilitiesTest, AWaylandSessionIsChosenByItsVariablesAndHasNoPointerTelemetry) {
  // No compositor runs: the session is still Wayland, as a recording's would be, and says so.
  const Json caps = capabilities(kCapture, {{"DISPLAY", ":239"},
                                            {"PULSE_SERVER", "unix:/nonexistent/pulse.sock"},
                                            {"WAYLAND_DISPLAY", ""},
                                            {"XDG_SESSION_TYPE", "wayland"}});
  EXPECT_EQ(caps["session"]["type"], "wayland");
  EXPECT_EQ(caps["session"]["reason"], "XDG_SESSION_TYPE is wayland");
  EXPECT_EQ(caps["backends"]["screen"]["name"], "wayland");
  EXPECT_EQ(caps["backends"]["screen"]["available"], false);
  EXPECT_EQ(caps["features"]["telemetry"]["available"], false);
  EXPECT_EQ(caps["features"]["smoothCursor"]["available"], false);
}

TEST(CapabilitiesTest, TheOtherProgramsSayTheirModelsAndLanguages) {
  const std::string bin = NORVANE_BIN_DIR;
  if (access((bin + "/norvane-speech").c_str(), X_OK) != 0 ||
      access((bin + "/kestrava-segment").c_str(), X_OK) != 0) {
    GTEST_SKIP() << "this build leaves out kestrava-segment or norvane-speech";
  }
  const Json speech = capabilities(bin + "/norvane-speech", {});
  EXPECT_EQ(speech["program"], "norvane-speech");
  // Debian's pocketsphinx-en-us is installed here.
  EXPECT_EQ(speech["languages"], Json::array({"en-US"})) << speech;
  EXPECT_EQ(speech["backends"]["recognizer"]["available"], true);
  const Json segment = capabilities(bin + "/kestrava-segment", {});
  EXPECT_EQ(segment["program"], "kestrava-segment");
  EXPECT_EQ(segment["backends"]["model"]["available"], true) << segment;
  // A model folder that does not hold the model: unavailable, and the folder is named.
  const Json missing =
      capabilities(bin + "/kestrava-segment", {{"KESTRAVA_SEGMENT_MODEL_DIR", "/nonexistent"}});
  EXPECT_EQ(missing["backends"]["model"]["available"], false);
  EXPECT_NE(missing["backends"]["model"]["detail"].get<std::string>().find("/nonexistent"),
            std::string::npos)
      << missing;
  for (const Json* line : {&speech, &segment}) {
    EXPECT_EQ((*line)["protocol"],
              Json::parse(
                  runProcess({kCapture, "--capabilities"}, "", test::kNoServices).out)["protocol"]);
  }
}

}  // namespace
}  // namespace norvane
