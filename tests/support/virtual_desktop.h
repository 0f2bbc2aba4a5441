#pragma once

// A private X desktop for tests: an Xvfb server on a display number it picks itself (so several
// test binaries can run at once), the openbox window manager, and helpers to shape it: RandR
// monitors, small test windows, and commands run against it.
//
//   auto desktop = VirtualDesktop::start();
//   ASSERT_TRUE(desktop.ok()) << desktop.error().fullDescription();
//   auto window = (*desktop)->openWindow({.title = "Notes", .wmClass = "Editor"});
//
// Everything started here is stopped by PID, in reverse order, when the desktop is destroyed, and
// dies with the test process if it crashes. Create the desktop on the test's main thread (the
// children are tied to the thread that starts them).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/geometry.h"
#include "tests/support/child_process.h"

namespace norvane::test {

// A test window: one solid colour, made by the norvane-test-window helper program, which holds it
// mapped until the window is closed.
struct TestWindowOptions {
  // _NET_WM_NAME and WM_NAME. Absent: neither property is set. Empty: both set, empty.
  std::optional<std::string> title = "Test Window";
  // WM_CLASS class (the instance name is its lower-case form). Absent: no WM_CLASS at all.
  std::optional<std::string> wmClass = "NorvaneTest";
  int width = 320;
  int height = 240;
  uint32_t color = 0x3366cc;  // 0xRRGGBB
  // _NET_WM_WINDOW_TYPE without its prefix, in lower case ("dock", "tooltip", "desktop", ...);
  // empty: not set (a normal window).
  std::string type;
  // Sets _NET_WM_PID to the helper's own process (whose name is "norvane-test-wi", the first 15
  // characters of the program name).
  bool setPid = false;
  // X font cursor name (as in X11/cursorfont.h without "XC_", e.g. "crosshair"); empty: inherit.
  std::string cursor;
  // Asks for a position (USPosition); openbox may place the window elsewhere.
  std::optional<Point> position;
  // The window turns white (0xffffff) while button 1 is held down in it.
  bool whiteOnPress = false;
};

class VirtualDesktop {
 public:
  struct Options {
    int width = 1280;
    int height = 720;
    bool windowManager = true;  // start openbox
  };
  struct Monitor {
    std::string name;  // becomes the monitor's name atom
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  struct CommandResult {
    int exitStatus = -1;  // 128 + signal when killed
    std::string output;   // standard output
  };

  // Starts Xvfb and (by default) openbox and waits, by polling, until both are ready.
  static Result<std::unique_ptr<VirtualDesktop>> start(Options options);
  static Result<std::unique_ptr<VirtualDesktop>> start() { return start(Options{}); }
  ~VirtualDesktop();
  VirtualDesktop(const VirtualDesktop&) = delete;
  VirtualDesktop& operator=(const VirtualDesktop&) = delete;

  // ":N".
  const std::string& displayName() const { return display_; }
  int width() const { return options_.width; }
  int height() const { return options_.height; }
  pid_t serverPid() const { return server_.pid(); }
  // The current environment with DISPLAY pointing here, as "KEY=VALUE" strings for a child.
  std::vector<std::string> childEnvironment() const;
  // Sets DISPLAY in this process, for in-process clients that read it. Call it before starting
  // threads that read the environment.
  void exportToProcess() const;

  // Replaces the RandR monitors with `monitors` (the first one takes the screen's output).
  Status setMonitors(const std::vector<Monitor>& monitors);
  // The X atom of `name` on this server (monitor names are atoms), or an error when it has none.
  Result<uint32_t> atom(const std::string& name);

  // Opens a test window and returns its X window id once the window manager manages it and it is
  // viewable.
  Result<uint32_t> openWindow(const TestWindowOptions& options);
  Result<uint32_t> openWindow(std::optional<std::string> title, std::optional<std::string> wmClass,
                              int width, int height);
  // Closes a window opened by openWindow (its helper exits) and waits until it is gone.
  Status closeWindow(uint32_t window);
  // The window's real geometry in root coordinates (the client area, without decorations).
  Result<Rect> windowGeometry(uint32_t window);

  // Runs a command against this display (DISPLAY set) and waits up to `timeoutMs` for it.
  Result<CommandResult> runCommand(const std::vector<std::string>& argv, int timeoutMs = 10000);
  // Starts a program against this display and leaves it running; it is stopped with the desktop
  // unless the caller stops it first. Its standard output is piped when `pipeStdout`.
  Result<ChildProcess*> startProgram(const std::vector<std::string>& argv, bool pipeStdout = false);
  // Moves the pointer (XTEST) to root coordinates.
  Status movePointer(int x, int y);

  // Kills the X server now (SIGKILL), for tests of a display that goes away.
  void killServer();

  // The helper program that makes test windows, and the demo scene program.
  static std::string testWindowProgram();
  static std::string demoSceneProgram();

 private:
  VirtualDesktop() = default;
  Status waitForWindowManager(std::chrono::milliseconds timeout);
  Status waitUntil(const std::string& what, std::chrono::milliseconds timeout,
                   const std::function<bool()>& ready);
  std::string logTail(const std::string& name) const;

  Options options_;
  std::string dir_;  // private directory: logs, HOME of the window manager
  std::string display_;
  ChildProcess server_;
  ChildProcess windowManager_;
  std::map<uint32_t, ChildProcess> windows_;
  std::vector<std::unique_ptr<ChildProcess>> programs_;
};

// Polls `ready` until it holds or `timeout` passes: what a test of the display server's
// asynchronous answers waits with.
inline bool eventually(const std::function<bool()>& ready,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace norvane::test
