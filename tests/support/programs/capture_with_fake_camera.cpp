// norvane-capture-fake-camera: a test build of norvane-capture whose camera is a scripted fake
// V4L2 device (build machines have no /dev/video and cannot load v4l2loopback). Everything else
// is the shipped program: the same entry, controller, X11 backend and modules (PulseAudio,
// writers).
//
// The fake is set up from NORVANE_FAKE_CAMERA, a list of key=value pairs separated by ';':
//   dir=PATH        (required) a directory this program may fill: dev/video0 and by-id/<link>
//   mjpeg=PATH      MJPEG pictures to play (concatenated JPEGs, looped, read as they play), else
//                   made up; a file that cannot be played is a bad setting
//   size=WxH        the MJPEG mode offered (default 1920x1080); YUYV 640x480 is offered too
//   fps=N           frame rate of every mode (default 30)
//   fail=open|format|buffers|stream   refuse the open (EACCES), S_FMT, REQBUFS or STREAMON
//   stall=1         stream, but never deliver a frame
// SIGUSR1 unplugs the camera. NORVANE_TEST_POINTER=none records without pointer telemetry (no
// pointer service, so no sampler runs), for the telemetry cost benchmark.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "capture/program.h"
#include "platform/backend_module.h"
#include "platform/linux_capture_devices.h"
#include "platform/v4l2/fake_v4l2_camera.h"
#include "platform/v4l2/v4l2_camera_capture.h"
#include "platform/v4l2/v4l2_camera_discovery.h"

namespace {

namespace fs = std::filesystem;

std::atomic<bool> unplugRequested{false};

void onUnplugSignal(int) {
  unplugRequested = true;
}

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "norvane-capture-fake-camera: %s\n", why.c_str());
  std::exit(2);
}

std::map<std::string, std::string> parseSpec(const std::string& spec) {
  std::map<std::string, std::string> out;
  std::stringstream in(spec);
  for (std::string item; std::getline(in, item, ';');) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string::npos) usage("bad item '" + item + "' in NORVANE_FAKE_CAMERA");
    out[item.substr(0, eq)] = item.substr(eq + 1);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace norvane;
  PlatformServices services = makePlatformServices();

  const char* pointerSetting = std::getenv("NORVANE_TEST_POINTER");
  if (pointerSetting && std::string(pointerSetting) == "none") services.pointer.reset();

  if (const char* spec = std::getenv("NORVANE_FAKE_CAMERA")) {
    auto settings = parseSpec(spec);
    if (!settings.count("dir")) usage("NORVANE_FAKE_CAMERA needs dir=");
    const fs::path dir = settings["dir"];
    std::error_code ec;
    fs::create_directories(dir / "dev", ec);
    fs::create_directories(dir / "by-id", ec);
    if (std::FILE* node = std::fopen((dir / "dev" / "video0").c_str(), "a")) std::fclose(node);
    const fs::path link = dir / "by-id" / "usb-Norvane_Fake_Camera-video-index0";
    if (!fs::is_symlink(link)) fs::create_symlink(dir / "dev" / "video0", link, ec);

    FakeV4l2Camera::Options options;
    int width = 1920, height = 1080, fps = 30;
    if (settings.count("size") &&
        std::sscanf(settings["size"].c_str(), "%dx%d", &width, &height) != 2) {
      usage("bad size=");
    }
    if (settings.count("fps")) fps = std::atoi(settings["fps"].c_str());
    if (fps < 1) usage("bad fps=");
    options.formats = {{V4L2_PIX_FMT_MJPEG, {{width, height}}, {}, {fps}, false},
                       {V4L2_PIX_FMT_YUYV, {{640, 480}}, {}, {fps}, false}};
    if (settings.count("mjpeg")) options.mjpegFile = settings["mjpeg"];
    const std::string fail = settings.count("fail") ? settings["fail"] : "";
    if (fail == "open") options.openErrno = EACCES;
    if (fail == "format") options.setFormatErrno = EINVAL;
    if (fail == "buffers") options.requestBuffersErrno = ENOMEM;
    if (fail == "stream") options.streamOnErrno = EIO;
    options.stalled = settings.count("stall") && settings["stall"] == "1";
    auto camera = std::make_shared<FakeV4l2Camera>(options);
    if (const auto error = camera->fileError()) usage("bad mjpeg=: " + error->fullDescription());

    V4l2CameraDiscovery::Options v4l2;
    v4l2.deviceDirectory = (dir / "dev").string();
    v4l2.byIdDirectory = (dir / "by-id").string();
    v4l2.calls = camera;
    services.devices = std::make_unique<LinuxCaptureDeviceDiscovery>(
        std::make_shared<ModuleAudioCaptureService>(), std::make_shared<V4l2CameraDiscovery>(v4l2));
    services.cameras = std::make_unique<V4l2CameraCaptureService>(v4l2);

    // The signal only raises a flag; a watcher thread does the unplugging.
    signal(SIGUSR1, onUnplugSignal);
    std::thread([camera] {
      while (!unplugRequested.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      camera->unplug();
    }).detach();
  }

  runCaptureProgram(argc, argv, std::move(services));
}
