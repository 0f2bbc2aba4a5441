/*
 * Runs V4l2CameraDiscovery against a temporary directory tree and a fake set of system calls, so
 * no camera is needed. The directories decide which node names and links discovery can see, while
 * FakeCalls::nodes decides what opening and querying a node yields, so a test fills both. Each
 * discovery() call makes a fresh object, but they share one FakeCalls, whose open count therefore
 * covers the whole test.
 */
#include "platform/v4l2/v4l2_camera_discovery.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace norvane {
namespace {

namespace fs = std::filesystem;

// Stands in for the kernel: nodes by file name, each either refusing to open with an errno or
// answering VIDIOC_QUERYCAP.
class FakeCalls : public V4l2SystemCalls {
 public:
  // Field order matters: the tests fill this by position, so {EACCES} alone means a node that
  // refuses to open.
  struct Node {
    int openErrno = 0;
    std::string card;
    std::string busInfo;
    uint32_t capabilities = 0;
    uint32_t deviceCaps = 0;
  };
  std::map<std::string, Node> nodes;
  // Successful opens minus closes; a refused open leaves it unchanged.
  int openFds = 0;

  int open(const std::string& path, int) override {
    auto it = nodes.find(fs::path(path).filename().string());
    if (it == nodes.end()) return errno = ENOENT, -1;
    if (it->second.openErrno) return errno = it->second.openErrno, -1;
    ++openFds;
    // The descriptor is 100 plus the node's position in the sorted map, which ioctl() turns back
    // into the node: with video0, video1 and video10, video10 gets 102. The map must not change
    // while a descriptor is open, or the positions shift.
    return 100 + static_cast<int>(std::distance(nodes.begin(), it));
  }
  int close(int) override { return --openFds, 0; }
  int ioctl(int fd, unsigned long request, void* arg) override {
    if (request != VIDIOC_QUERYCAP) return errno = ENOTTY, -1;
    const Node& n = std::next(nodes.begin(), fd - 100)->second;
    auto* cap = static_cast<v4l2_capability*>(arg);
    std::memset(cap, 0, sizeof *cap);
    // Fixed-size fields, unterminated when full.
    std::memcpy(cap->card, n.card.data(), std::min(n.card.size(), sizeof cap->card));
    std::memcpy(cap->bus_info, n.busInfo.data(), std::min(n.busInfo.size(), sizeof cap->bus_info));
    cap->capabilities = n.capabilities;
    cap->device_caps = n.deviceCaps;
    return 0;
  }
};

class V4l2CameraDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the chosen name over the X's, so this must be a writable array.
    char templ[] = "/tmp/norvane-v4l2-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    root = templ;
    fs::create_directories(root / "dev");
    fs::create_directories(root / "by-id");
  }
  void TearDown() override { fs::remove_all(root); }
  void addNode(const std::string& name) { std::ofstream(root / "dev" / name).put('\0'); }
  V4l2CameraDiscovery discovery() {
    return V4l2CameraDiscovery({(root / "dev").string(), (root / "by-id").string(), calls});
  }

  fs::path root;
  std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
};

TEST_F(V4l2CameraDiscoveryTest, NoDevicesGiveAnEmptyListAndNothingToRefuse) {
  EXPECT_TRUE(discovery().cameras().empty());
  EXPECT_TRUE(discovery().accessGranted());
  // A directory that does not exist is no different.
  V4l2CameraDiscovery missing({(root / "nowhere").string(), (root / "nowhere").string(), calls});
  EXPECT_TRUE(missing.cameras().empty());
  EXPECT_TRUE(missing.accessGranted());
}

TEST_F(V4l2CameraDiscoveryTest, ListsCaptureNodesInNodeOrderWithStableIdentifiers) {
  // video0 and video1 report the same whole-device capabilities and differ only in deviceCaps, so
  // only that field tells the capture node from the metadata node.
  const uint32_t withDeviceCaps =
      V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_DEVICE_CAPS;
  // Added first, and sorting before video2 as text, yet expected last: the order is by number, 0,
  // 2, 10.
  calls->nodes["video10"] = {0, "Late Cam with a name of 32 chars and more", "usb-3",
                             V4L2_CAP_VIDEO_CAPTURE, 0};
  calls->nodes["video0"] = {0, "Acme Cam", "usb-0000:00:14.0-1", withDeviceCaps,
                            V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING};
  calls->nodes["video1"] = {0, "Acme Cam", "usb-0000:00:14.0-1", withDeviceCaps,
                            V4L2_CAP_META_CAPTURE};  // the camera's metadata node
  calls->nodes["video2"] = {0, "Virtual Cam", "platform:vivid-000", V4L2_CAP_VIDEO_CAPTURE, 0};
  calls->nodes["video3"] = {0, "Encoder", "platform:enc", V4L2_CAP_VIDEO_M2M, 0};
  calls->nodes["video4"] = {EACCES};
  for (const char* name :
       {"video10", "video0", "video1", "video2", "video3", "video4", "video", "videox", "vbi0"}) {
    addNode(name);
  }
  fs::create_symlink("../dev/video0", root / "by-id" / "usb-Acme_Cam_1234-video-index0");
  fs::create_symlink("../dev/video1", root / "by-id" / "usb-Acme_Cam_1234-video-index1");

  const std::vector<V4l2Camera> cams = discovery().cameras();
  // video0, video2 and video10 remain: video1 is metadata only, video3 is memory-to-memory and
  // video4 does not open. ASSERT stops the test before the indexing below could run past the end.
  ASSERT_EQ(cams.size(), 3u);
  EXPECT_EQ(cams[0].uniqueID, "usb-Acme_Cam_1234-video-index0");
  EXPECT_EQ(cams[0].localizedName, "Acme Cam");
  EXPECT_EQ(cams[0].path, (root / "dev" / "video0").string());
  // Without a by-id link, the identifier is the bus info, a slash and the card name.
  EXPECT_EQ(cams[1].uniqueID, "platform:vivid-000/Virtual Cam");
  EXPECT_EQ(cams[1].localizedName, "Virtual Cam");
  EXPECT_EQ(cams[2].localizedName, "Late Cam with a name of 32 chars");  // all 32 bytes
  EXPECT_EQ(calls->openFds, 0);

  auto found = discovery().find("platform:vivid-000/Virtual Cam");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->path, (root / "dev" / "video2").string());
  EXPECT_FALSE(discovery().find("Virtual Cam").has_value());
  EXPECT_TRUE(discovery().accessGranted());

  // A stable identifier leads to its node without opening anything.
  EXPECT_EQ(discovery().byIdNode("usb-Acme_Cam_1234-video-index0"),
            (root / "dev" / "video0").string());
  for (const char* notALink : {"platform:vivid-000/Virtual Cam", "..", "", "usb-Gone-index0"}) {
    EXPECT_FALSE(discovery().byIdNode(notALink).has_value()) << notALink;
  }
  EXPECT_EQ(calls->openFds, 0);
}

TEST_F(V4l2CameraDiscoveryTest, AccessIsRefusedOnlyWhenNoNodeOpensForLackOfPermission) {
  struct Case {
    std::vector<int> openErrnos;  // one node each
    bool granted;
  };
  const Case cases[] = {
      {{EACCES}, false},
      {{EPERM, EACCES}, false},
      {{EACCES, 0}, true},
      {{ENODEV}, true},  // gone, not refused: the camera lookup reports it
  };
  for (const Case& c : cases) {
    // Map and directory both start afresh, otherwise video1 of the {EACCES, 0} case would still
    // open in the {ENODEV} case.
    calls->nodes.clear();
    fs::remove_all(root / "dev");
    fs::create_directories(root / "dev");
    for (size_t i = 0; i < c.openErrnos.size(); ++i) {
      const std::string name = "video" + std::to_string(i);
      calls->nodes[name] = {c.openErrnos[i], "Cam", "usb-1", V4L2_CAP_VIDEO_CAPTURE, 0};
      addNode(name);
    }
    EXPECT_EQ(discovery().accessGranted(), c.granted) << ::testing::PrintToString(c.openErrnos);
  }
}

}  // namespace
}  // namespace norvane
