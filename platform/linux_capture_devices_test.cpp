/*
 * Exercises device lists and permission answers against a running test sound server and against a
 * socket path that does not exist. The fixture gives the camera discovery an empty temporary
 * directory, so cameras on the test machine do not affect the expectations.
 */
#include "platform/linux_capture_devices.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/pulse/pulse_audio_capture.h"
#include "platform/v4l2/v4l2_camera_discovery.h"
#include "tests/support/sound_server.h"

namespace norvane {
namespace {

// Joins id and name into one string, so a single comparison covers both fields and the order of
// the devices.
std::vector<std::string> ids(const std::vector<CaptureDevice>& devices) {
  std::vector<std::string> out;
  for (const CaptureDevice& d : devices) out.push_back(d.uniqueID + "=" + d.localizedName);
  return out;
}

// The completion writes to locals by reference, so it must run before requestAccess returns. The
// counter makes a missing or repeated answer fail the test.
bool access(CaptureDeviceDiscovery& discovery, MediaType type) {
  int answers = 0;
  bool granted = false;
  discovery.requestAccess(type, [&](bool g) {
    ++answers;
    granted = g;
  });
  EXPECT_EQ(answers, 1);
  return granted;
}

class LinuxCaptureDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a string
    // literal.
    char templ[] = "/tmp/norvane-devices-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    emptyDir = templ;
    cameras = std::make_shared<V4l2CameraDiscovery>(
        V4l2CameraDiscovery::Options{emptyDir, emptyDir, nullptr});
  }
  void TearDown() override { std::filesystem::remove_all(emptyDir); }

  std::string emptyDir;
  std::shared_ptr<V4l2CameraDiscovery> cameras;
};

TEST_F(LinuxCaptureDevicesTest, MicrophonesFromTheSoundServerAndNoCameras) {
  auto server = test::SoundServer::start();
  ASSERT_TRUE(server.ok()) << server.error().localizedDescription();
  LinuxCaptureDeviceDiscovery discovery(
      std::make_shared<PulseAudioCaptureService>((*server)->serverAddress()), cameras);
  EXPECT_EQ(ids(discovery.devices(MediaType::kAudio)),
            (std::vector<std::string>{"virtual_mic=Virtual Microphone",
                                      "mic6=Six Channel Microphone", "sine_mic=Sine Microphone"}));
  EXPECT_TRUE(access(discovery, MediaType::kAudio));
  EXPECT_TRUE(discovery.devices(MediaType::kVideo).empty());
  // Having no cameras is not a refusal: with an empty directory the list is empty, yet access is
  // granted.
  EXPECT_TRUE(access(discovery, MediaType::kVideo));

  // The server going away takes the microphones and the permission with it.
  (*server)->stopDaemon();
  // The same discovery object is asked again, which shows that it does not hold on to the earlier
  // list or answer.
  EXPECT_TRUE(discovery.devices(MediaType::kAudio).empty());
  EXPECT_FALSE(access(discovery, MediaType::kAudio));
}

TEST_F(LinuxCaptureDevicesTest, UnreachableServerGivesNoMicrophonesAndNoPermission) {
  // The socket path lies inside the fixture's empty directory, so nothing can be listening there.
  LinuxCaptureDeviceDiscovery discovery(
      std::make_shared<PulseAudioCaptureService>("unix:" + emptyDir + "/no.sock"), cameras);
  EXPECT_TRUE(discovery.devices(MediaType::kAudio).empty());
  EXPECT_FALSE(access(discovery, MediaType::kAudio));
}

}  // namespace
}  // namespace norvane
