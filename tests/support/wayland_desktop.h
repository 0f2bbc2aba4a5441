#pragma once

// A private headless Wayland desktop for tests, with a working screen-cast portal: started by
// scripts/wayland_desk.sh (a session bus, sway with headless outputs and software rendering,
// PipeWire and WirePlumber, xdg-desktop-portal with the wlroots backend that scripts/build_xdpw.sh
// builds) in a folder of its own (runtime folder, bus, HOME), with a window whose picture changes
// every frame (the compositor casts only what changes).
//
//   auto desk = WaylandDesktop::start({.script = NORVANE_SOURCE_DIR "/scripts/wayland_desk.sh"});
//   ChildProcess capture({kCapture}, (*desk)->environment());
//
// The portal's chooser answers without a person, with the output named by setChooserAnswer()
// (HEADLESS-1 at first; empty: the user cancels), and counts how often it was shown.
//
// Everything is stopped when the desktop is destroyed, and when the test process dies (the
// script gets SIGTERM and stops what it started by PID). Create it on the test's main thread.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "tests/support/child_process.h"

namespace norvane::test {

class WaylandDesktop {
 public:
  enum class Scene { kNone, kMoving, kStill };
  struct Options {
    std::string script;  // scripts/wayland_desk.sh of the checkout
    int width = 1280;
    int height = 720;
    int outputs = 1;
    int maxFps = 30;
    Scene scene = Scene::kMoving;
  };

  // Why no desktop can be started on this machine (a program the set-up installs is missing),
  // or nothing when it can.
  static std::optional<std::string> unavailableReason(const Options& options);
  // Starts the desktop and waits until the portal answers and the scene shows.
  static Result<std::unique_ptr<WaylandDesktop>> start(const Options& options);
  ~WaylandDesktop();
  WaylandDesktop(const WaylandDesktop&) = delete;
  WaylandDesktop& operator=(const WaylandDesktop&) = delete;

  // The variables a client of this desktop needs (WAYLAND_DISPLAY, XDG_RUNTIME_DIR, the bus,
  // HOME...), with DISPLAY emptied, for ChildProcess.
  std::map<std::string, std::string> environment() const { return env_; }
  // The output the chooser picks from now on; empty: the chooser is cancelled.
  Status setChooserAnswer(const std::string& output);
  // How many times the portal has shown its chooser.
  int chooserRuns() const;
  // Kills the compositor now (SIGKILL), for tests of a desktop that goes away.
  void killCompositor();
  // The tail of a daemon's log ("sway", "xdpw", "xdp", "pipewire"...), for failure messages.
  std::string logTail(const std::string& name) const;

 private:
  WaylandDesktop() = default;
  std::string dir_;
  ChildProcess desk_;
  std::map<std::string, std::string> env_;
  pid_t compositor_ = -1;
};

}  // namespace norvane::test
