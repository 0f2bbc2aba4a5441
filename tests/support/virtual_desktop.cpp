/*
 * Builds a private X desktop on Xvfb, with openbox if asked for, and gives tests windows, pointer
 * moves and monitor layouts on it. Xvfb reports its display number through a pipe; that number
 * becomes display_, which every later child and Xlib connection uses. Pointer and monitor changes
 * run xdotool and xrandr, while each test window belongs to a helper process kept under its window
 * id. State is observed by polling through waitUntil, which also notices when the server has died.
 * Teardown runs from the clients to the server.
 */
#include "tests/support/virtual_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's macro; ours is norvane::Status
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace norvane::test {

using namespace std::chrono_literals;

namespace {

constexpr std::chrono::milliseconds kStartTimeout = 20s;
constexpr std::chrono::milliseconds kWindowTimeout = 10s;

Error desktopError(const std::string& text) {
  return makeError("VirtualDesktop", 1, text);
}

// Test-support queries use short-lived Xlib connections. X errors (a window that is already gone)
// must not end the test, so they are ignored here and seen through the calls' return values.
int ignoreXError(Display*, XErrorEvent*) {
  return 0;
}

// Owns one Xlib connection for the length of a scope. Opening can fail, so users test the object
// before calling get().
class XConnection {
 public:
  explicit XConnection(const std::string& name) {
    static std::once_flag once;
    // XInitThreads has to come before other Xlib calls, and the error handler is global to the
    // process, so both are set once before the first connection. Xlib's default handler would exit
    // the test on an error.
    std::call_once(once, [] {
      XInitThreads();
      XSetErrorHandler(ignoreXError);
    });
    display_ = XOpenDisplay(name.c_str());
  }
  ~XConnection() {
    if (display_) XCloseDisplay(display_);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  Display* get() const { return display_; }
  explicit operator bool() const { return display_ != nullptr; }

 private:
  Display* display_ = nullptr;
};

// Returns an empty list when the property is missing, has another type or cannot be read, so
// callers need only one check.
std::vector<unsigned long> windowListProperty(Display* dpy, Window w, const char* name) {
  std::vector<unsigned long> out;
  Atom prop = XInternAtom(dpy, name, False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, prop, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr) {
    if (type == XA_WINDOW && format == 32) {
      // Xlib hands 32-bit property items over as an array of long, which is 8 bytes wide on 64-bit
      // Linux. Reading them as uint32_t would give wrong ids there.
      auto* ids = reinterpret_cast<unsigned long*>(data);
      out.assign(ids, ids + count);
    }
    XFree(data);
  }
  return out;
}

[[maybe_unused]] std::string executableDir() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so one byte is held back for the zero added below.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  buf[n] = 0;
  return std::filesystem::path(buf).parent_path().string();
}

std::string programsDir() {
#ifdef NORVANE_TEST_PROGRAMS_DIR
  // A directory fixed at build time wins; without it the helper programs are expected beside the
  // test executable.
  return NORVANE_TEST_PROGRAMS_DIR;
#else
  return executableDir();
#endif
}

std::string hexColor(uint32_t rgb) {
  // Six digits and the terminator need 7 bytes. The mask guarantees that length by dropping any
  // bits above the colour, and zero padding turns 0xff into "0000ff".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06x", rgb & 0xffffff);
  return buf;
}

}  // namespace

std::string VirtualDesktop::testWindowProgram() {
  return programsDir() + "/norvane-test-window";
}
std::string VirtualDesktop::demoSceneProgram() {
  return programsDir() + "/norvane-demo-scene";
}

Result<std::unique_ptr<VirtualDesktop>> VirtualDesktop::start(Options options) {
  // Owned from here on, so every failed step below tears down whatever was already started.
  std::unique_ptr<VirtualDesktop> desktop(new VirtualDesktop());
  desktop->options_ = options;
  char templ[] = "/tmp/norvane-xdesk-XXXXXX";
  if (mkdtemp(templ) == nullptr) return posixError("mkdtemp", errno);
  desktop->dir_ = templ;

  // Xvfb picks a free display number itself (it owns the lock files, so two test binaries never
  // race for one) and writes it to fd 3 once it accepts connections.
  int numberPipe[2];
  if (pipe2(numberPipe, O_CLOEXEC) != 0) return posixError("pipe", errno);
  ChildProcess::Options xvfb;
  // -noreset matters because the queries here use short-lived connections: without it the server
  // would reset itself, losing atoms and properties, whenever its last client disconnected.
  xvfb.argv = {
      "Xvfb",      "-displayfd",
      "3",         "-screen",
      "0",         std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
      "-nolisten", "tcp",
      "-noreset"};
  xvfb.logPath = desktop->dir_ + "/xvfb.log";
  // The child receives the pipe's write end as descriptor 3, the number given to -displayfd above.
  xvfb.passFd = numberPipe[1];
  auto server = ChildProcess::spawn(xvfb);
  // Our copy of the write end must go, or the read below would not see end of file if Xvfb exited
  // early.
  close(numberPipe[1]);
  if (!server.ok()) {
    close(numberPipe[0]);
    return server.error();
  }
  desktop->server_ = std::move(server.value());

  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // The number may arrive in pieces, so reading goes on until the newline. "7\n" then becomes
  // display ":7".
  while (number.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{numberPipe[0], POLLIN, 0};
    // A timeout of poll itself falls through to the read only with time used up, so the remaining
    // time is worked out afresh on every round.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) < 0) break;
    char buf[32];
    ssize_t n = read(numberPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  close(numberPipe[0]);
  if (number.find('\n') == std::string::npos) {
    return desktopError("Xvfb did not start:\n" + desktop->logTail("xvfb.log"));
  }
  desktop->display_ = ":" + number.substr(0, number.find('\n'));

  // Opening a real connection proves that the display name works before anything else depends on
  // it.
  Status connectable = desktop->waitUntil("the X server", kStartTimeout, [&] {
    return static_cast<bool>(XConnection(desktop->display_));
  });
  if (!connectable.ok()) return connectable.error();

  if (options.windowManager) {
    std::filesystem::create_directories(desktop->dir_ + "/config");
    ChildProcess::Options wm;
    wm.argv = {"openbox", "--sm-disable"};
    // A private home and config directory keep the developer's own openbox settings from changing
    // how windows behave in tests.
    wm.env = environmentWith({{"DISPLAY", desktop->display_},
                              {"HOME", desktop->dir_},
                              {"XDG_CONFIG_HOME", desktop->dir_ + "/config"}});
    wm.logPath = desktop->dir_ + "/openbox.log";
    auto openbox = ChildProcess::spawn(wm);
    if (!openbox.ok()) return openbox.error();
    desktop->windowManager_ = std::move(openbox.value());
    Status ready = desktop->waitForWindowManager(kStartTimeout);
    if (!ready.ok()) return ready.error();
  }
  return desktop;
}

VirtualDesktop::~VirtualDesktop() {
  // Clients end before the window manager, and the server goes last, so none of them loses its
  // display while shutting down.
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) (*it)->stop();
  programs_.clear();
  for (auto& [id, helper] : windows_) {
    // End of input asks the helper to close its window by itself; stop() is only for one that has
    // not ended within a second.
    helper.closeStdin();
    if (!helper.wait(1s)) helper.stop();
  }
  windows_.clear();
  windowManager_.stop();
  server_.stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::vector<std::string> VirtualDesktop::childEnvironment() const {
  return environmentWith({{"DISPLAY", display_}});
}

void VirtualDesktop::exportToProcess() const {
  setenv("DISPLAY", display_.c_str(), 1);
}

// The condition is tested before the server and the clock, so one that already holds succeeds even
// with a zero timeout. A dead server fails at once with its log, since waiting longer could not
// help. The predicate runs about every 10 ms and should therefore be cheap and free of side
// effects.
Status VirtualDesktop::waitUntil(const std::string& what, std::chrono::milliseconds timeout,
                                 const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (server_.wait(0ms)) {
      return desktopError("The X server ended while waiting for " + what + ":\n" +
                          logTail("xvfb.log"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return desktopError("Timed out waiting for " + what + ".");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return Status::success();
}

Status VirtualDesktop::waitForWindowManager(std::chrono::milliseconds timeout) {
  // EWMH: the window manager is up once the root's _NET_SUPPORTING_WM_CHECK names a window that
  // names itself the same way.
  Status ready = waitUntil("the window manager", timeout, [&] {
    if (windowManager_.wait(0ms)) return true;  // ended: reported below
    XConnection x(display_);
    if (!x) return false;
    Window root = DefaultRootWindow(x.get());
    auto check = windowListProperty(x.get(), root, "_NET_SUPPORTING_WM_CHECK");
    if (check.empty()) return false;
    // The second lookup guards against a stale property: a window manager that died may leave its
    // id on the root, but the window it names is gone and yields an empty list.
    auto self = windowListProperty(x.get(), check[0], "_NET_SUPPORTING_WM_CHECK");
    return !self.empty() && self[0] == check[0];
  });
  if (!ready.ok()) return ready;
  // The wait also succeeds when openbox has exited, so that case is told apart here and reported
  // with its log.
  if (!windowManager_.running()) return desktopError("openbox ended:\n" + logTail("openbox.log"));
  return Status::success();
}

std::string VirtualDesktop::logTail(const std::string& name) const {
  std::ifstream in(dir_ + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Keeps the last 2000 bytes, so the text may begin in the middle of a line. A log that does not
  // exist gives an empty string.
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// An error means that the command could not start or ran out of time. A nonzero exit is still a
// result, and callers that care must look at exitStatus. The argument list must not be empty.
Result<VirtualDesktop::CommandResult> VirtualDesktop::runCommand(
    const std::vector<std::string>& argv, int timeoutMs) {
  ChildProcess::Options o;
  o.argv = argv;
  o.env = childEnvironment();
  o.pipeStdout = true;
  o.logPath = dir_ + "/commands.log";
  auto child = ChildProcess::spawn(o);
  if (!child.ok()) return child.error();
  ProcessResult finished = child->finish(std::chrono::milliseconds(timeoutMs));
  if (finished.timedOut) return desktopError("Timed out running " + argv[0] + ".");
  CommandResult result;
  result.exitStatus = finished.exitStatus;
  result.output = std::move(finished.out);
  return result;
}

Result<ChildProcess*> VirtualDesktop::startProgram(const std::vector<std::string>& argv,
                                                   bool pipeStdout) {
  ChildProcess::Options o;
  o.argv = argv;
  o.env = childEnvironment();
  o.pipeStdout = pipeStdout;
  o.logPath = dir_ + "/programs.log";
  auto child = ChildProcess::spawn(o);
  if (!child.ok()) return child.error();
  // Held through unique_ptr so that the returned pointer stays valid when the vector grows. The
  // desktop keeps ownership, and the pointer dies with it.
  programs_.push_back(std::make_unique<ChildProcess>(std::move(child.value())));
  return programs_.back().get();
}

Status VirtualDesktop::movePointer(int x, int y) {
  // With --sync xdotool returns only after the pointer has moved, so the caller can rely on the
  // new position.
  auto r = runCommand({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
  if (!r.ok()) return r.error();
  if (r->exitStatus != 0) return desktopError("xdotool mousemove failed.");
  return Status::success();
}

// Replaces the whole layout: existing monitors are deleted first, then the given ones are defined
// in order. An empty list only deletes.
Status VirtualDesktop::setMonitors(const std::vector<Monitor>& monitors) {
  auto list = runCommand({"xrandr", "--listmonitors"});
  if (!list.ok()) return list.error();
  // Lines like " 0: +*screen 1280/338x720/190+0+0  screen".
  std::istringstream lines(list->output);
  std::string line;
  std::vector<std::string> existing;
  while (std::getline(lines, line)) {
    auto colon = line.find(": ");
    // The heading "Monitors: 1" also contains a colon and a space, so it is ruled out by its
    // prefix. In the sample line above, the first word after the colon is "+*screen", and
    // stripping the marks leaves "screen".
    if (line.rfind("Monitors:", 0) == 0 || colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 2));
    std::string name;
    words >> name;
    while (!name.empty() && (name[0] == '+' || name[0] == '*')) name.erase(0, 1);
    if (!name.empty()) existing.push_back(name);
  }
  for (const auto& name : existing) {
    auto r = runCommand({"xrandr", "--delmonitor", name});
    if (!r.ok()) return r.error();
  }

  auto query = runCommand({"xrandr", "--query"});
  if (!query.ok()) return query.error();
  std::string output = "none";
  std::istringstream qlines(query->output);
  while (std::getline(qlines, line)) {
    // The leading space matters: "disconnected" contains "connected" but not " connected".
    if (line.find(" connected") != std::string::npos) {
      output = line.substr(0, line.find(' '));
      break;
    }
  }
  for (size_t i = 0; i < monitors.size(); ++i) {
    const Monitor& m = monitors[i];
    // Physical size at 96 dots per inch: 1920 pixels give 508 mm and 1080 give 286, so a full HD
    // monitor at the origin becomes "1920/508x1080/286+0+0".
    auto mm = [](int px) { return std::to_string(std::lround(px * 25.4 / 96.0)); };
    std::string geometry = std::to_string(m.width) + "/" + mm(m.width) + "x" +
                           std::to_string(m.height) + "/" + mm(m.height) + "+" +
                           std::to_string(m.x) + "+" + std::to_string(m.y);
    // Only the first monitor is tied to the real output; the others are purely virtual areas of
    // the same screen.
    auto r = runCommand({"xrandr", "--setmonitor", m.name, geometry, i == 0 ? output : "none"});
    if (!r.ok()) return r.error();
    if (r->exitStatus != 0) return desktopError("xrandr --setmonitor " + m.name + " failed.");
  }
  return Status::success();
}

Result<uint32_t> VirtualDesktop::atom(const std::string& name) {
  XConnection x(display_);
  if (!x) return desktopError("Cannot open " + display_ + ".");
  // True asks for existing atoms only, so a lookup does not create the name, and an unknown one
  // comes back as None.
  Atom a = XInternAtom(x.get(), name.c_str(), True);
  if (a == None) return desktopError("No atom " + name + ".");
  return static_cast<uint32_t>(a);
}

Result<uint32_t> VirtualDesktop::openWindow(std::optional<std::string> title,
                                            std::optional<std::string> wmClass, int width,
                                            int height) {
  // Fields not set here keep the defaults of TestWindowOptions.
  TestWindowOptions o;
  o.title = std::move(title);
  o.wmClass = std::move(wmClass);
  o.width = width;
  o.height = height;
  return openWindow(o);
}

Result<uint32_t> VirtualDesktop::openWindow(const TestWindowOptions& options) {
  std::vector<std::string> argv = {
      testWindowProgram(), "--size",
      std::to_string(options.width) + "x" + std::to_string(options.height), "--color",
      hexColor(options.color)};
  // No title and an empty title are different cases: the first passes --no-title, the second
  // passes --title with an empty argument.
  if (options.title) {
    argv.insert(argv.end(), {"--title", *options.title});
  } else {
    argv.push_back("--no-title");
  }
  if (options.wmClass) {
    argv.insert(argv.end(), {"--class", *options.wmClass});
  } else {
    argv.push_back("--no-class");
  }
  if (!options.type.empty()) argv.insert(argv.end(), {"--type", options.type});
  if (options.setPid) argv.push_back("--pid");
  if (!options.cursor.empty()) argv.insert(argv.end(), {"--cursor", options.cursor});
  if (options.whiteOnPress) argv.push_back("--white-on-press");
  if (options.position) {
    argv.insert(argv.end(), {"--position", std::to_string(std::lround(options.position->x)) + "," +
                                               std::to_string(std::lround(options.position->y))});
  }

  ChildProcess::Options o;
  o.argv = argv;
  o.env = childEnvironment();
  // The input pipe is the window's lifeline: closeWindow and the destructor close it to make the
  // helper end. The output pipe carries the window id back.
  o.pipeStdin = true;
  o.pipeStdout = true;
  o.logPath = dir_ + "/windows.log";
  auto child = ChildProcess::spawn(o);
  if (!child.ok()) return child.error();
  auto line = child->readLine(kWindowTimeout);
  if (!line.ok()) {
    return desktopError("The test window did not open (" + line.error().localizedDescription() +
                        "):\n" + logTail("windows.log"));
  }
  char* end = nullptr;
  const unsigned long parsed = std::strtoul(line->c_str(), &end, 10);
  // The whole line has to be a number. "12ab" stops the parser at 'a' and is refused, and so are
  // 0, which is no window, and values that do not fit the 32-bit id.
  if (line->empty() || *end != '\0' || parsed == 0 || parsed > UINT32_MAX) {
    return desktopError("The test window helper printed \"" + *line + "\", not a window id.");
  }
  const uint32_t id = static_cast<uint32_t>(parsed);
  // From here the desktop owns the helper. If the wait below fails, the process remains registered
  // and is ended by the destructor.
  windows_.emplace(id, std::move(child.value()));

  Status shown = waitUntil("window " + std::to_string(id), kWindowTimeout, [&] {
    XConnection x(display_);
    if (!x) return false;
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(x.get(), id, &attrs) || attrs.map_state != IsViewable) return false;
    // Without a window manager, being viewable is enough. With one, the window must also be in its
    // client list, because mapping can be visible before the manager has finished publishing the
    // window.
    if (!windowManager_.running()) return true;
    for (unsigned long w :
         windowListProperty(x.get(), DefaultRootWindow(x.get()), "_NET_CLIENT_LIST")) {
      if (w == id) return true;
    }
    return false;
  });
  if (!shown.ok()) return shown.error();
  return id;
}

Status VirtualDesktop::closeWindow(uint32_t window) {
  auto it = windows_.find(window);
  if (it == windows_.end())
    return desktopError("Window " + std::to_string(window) + " is not ours.");
  it->second.closeStdin();
  // A helper that ignores end of input for 3 s is stopped by signal. Either way its connection
  // ends, and the server then destroys its window.
  if (!it->second.wait(3s)) it->second.stop();
  windows_.erase(it);
  return waitUntil("window " + std::to_string(window) + " to close", kWindowTimeout, [&] {
    XConnection x(display_);
    XWindowAttributes attrs;
    // A failed connection must not pass for a closed window, hence the test of x first. For a
    // window that is gone the query returns 0, and ignoreXError keeps the resulting X error from
    // ending the test.
    return x && !XGetWindowAttributes(x.get(), window, &attrs);
  });
}

Result<Rect> VirtualDesktop::windowGeometry(uint32_t window) {
  XConnection x(display_);
  if (!x) return desktopError("Cannot open " + display_ + ".");
  XWindowAttributes attrs;
  int rx = 0, ry = 0;
  Window child = None;
  if (!XGetWindowAttributes(x.get(), window, &attrs) ||
      !XTranslateCoordinates(x.get(), window, DefaultRootWindow(x.get()), 0, 0, &rx, &ry, &child)) {
    return desktopError("Window " + std::to_string(window) + " does not exist.");
  }
  return Rect{static_cast<double>(rx), static_cast<double>(ry), static_cast<double>(attrs.width),
              static_cast<double>(attrs.height)};
}

void VirtualDesktop::killServer() {
  // SIGKILL gives the server no chance to say goodbye, so clients see a crash. Openbox then loses
  // its connection, and the wait gives it up to 3 s to exit.
  server_.stop(SIGKILL);
  windowManager_.wait(3s);
}

}  // namespace norvane::test
