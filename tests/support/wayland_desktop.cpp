/*
 * Runs a private Wayland desktop for a test by launching a bash script in a fresh temporary folder
 * and talking to it through files there. The start routine polls for a ready file, then loads the
 * client variables and the compositor's PID that the script left behind. Later calls use the same
 * folder: the chooser's answer is written to one file, while its run count and the daemon logs are
 * read from others. Destruction stops the script first, then kills leftover processes found by
 * their runtime folder, and deletes the folder last.
 */
#include "tests/support/wayland_desktop.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace norvane::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 40s;

Error deskError(const std::string& text) {
  return makeError("WaylandDesktop", 1, text);
}

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

// An unset PATH falls back to /usr/bin:/bin, and empty entries are skipped.
bool inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && executable(dir + "/" + program)) return true;
  }
  return false;
}

// `export KEY=VALUE` lines, VALUE quoted by bash's printf %q (backslashes before specials).
std::map<std::string, std::string> readEnvironment(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value;
    for (size_t i = eq + 1; i < line.size(); ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      value += line[i];
    }
    env[line.substr(0, eq)] = value;
  }
  return env;
}

}  // namespace

std::optional<std::string> WaylandDesktop::unavailableReason(const Options& options) {
  for (const char* program : {"sway", "pipewire", "wireplumber", "dbus-daemon", "busctl"}) {
    if (!inPath(program)) return std::string(program) + " is not installed (scripts/setup.sh)";
  }
  for (const char* path : {"/usr/libexec/xdg-desktop-portal",
                           "/usr/local/libexec/norvane-tests/xdg-desktop-portal-wlr"}) {
    if (!executable(path)) return std::string(path) + " is missing (scripts/setup.sh)";
  }
  // Python is required only when a scene is to be shown.
  if (options.scene != Scene::kNone && !executable("/usr/bin/python3")) {
    return std::string("/usr/bin/python3 is missing (scripts/setup.sh)");
  }
  if (!fs::exists(options.script)) return "no desk script at " + options.script;
  return std::nullopt;
}

Result<std::unique_ptr<WaylandDesktop>> WaylandDesktop::start(const Options& options) {
  std::unique_ptr<WaylandDesktop> desk(new WaylandDesktop);
  std::string pattern = (fs::temp_directory_path() / "norvane-wayland.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so `pattern` holds the real path afterwards. On failure
  // dir_ stays empty, which makes the destructor skip its sweep and removal.
  if (!mkdtemp(pattern.data())) return posixError("mkdtemp", errno);
  desk->dir_ = pattern;

  ChildProcess::Options o;
  o.argv = {"bash", options.script,
            "-d",   desk->dir_ + "/desk",
            "-s",   std::to_string(options.width) + "x" + std::to_string(options.height),
            "-o",   std::to_string(options.outputs),
            "-f",   std::to_string(options.maxFps)};
  // Scene::kNone adds neither flag.
  if (options.scene == Scene::kMoving) o.argv.push_back("-m");
  if (options.scene == Scene::kStill) o.argv.push_back("-M");
  o.logPath = desk->dir_ + "/desk.log";
  // The script stops its daemons on TERM, also when the test dies.
  o.stopSignal = SIGTERM;
  o.deathSignal = SIGTERM;
  auto spawned = ChildProcess::spawn(o);
  if (!spawned.ok()) return spawned.error();
  // Handed to the desk before the wait, so that a failed start also stops the script through the
  // destructor.
  desk->desk_ = std::move(*spawned);

  const std::string ready = desk->dir_ + "/desk/ready";
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!fs::exists(ready)) {
    // A script that has already ended fails the start at once instead of using up the 40 seconds.
    // The log is copied into the error because returning destroys the desk and its folder.
    if (desk->desk_.wait(0ms) || std::chrono::steady_clock::now() > deadline) {
      std::ifstream log(o.logPath);
      std::stringstream text;
      text << log.rdbuf();
      return deskError("The Wayland desktop did not start: " + text.str());
    }
    std::this_thread::sleep_for(50ms);
  }
  desk->env_ = readEnvironment(desk->dir_ + "/desk/env");
  desk->env_["DISPLAY"] = "";
  std::ifstream pids(desk->dir_ + "/desk/pids");
  std::string name;
  pid_t pid = -1;
  // Each entry is a PID followed by a name, such as "4321 sway". Without a sway entry compositor_
  // stays -1.
  while (pids >> pid >> name) {
    if (name == "sway") desk->compositor_ = pid;
  }
  return desk;
}

namespace {

// Kills every process whose environment names `runtimeDir` as its XDG_RUNTIME_DIR: what a desk
// started, also the daemons its bus started, which are not its children.
void killDaemonsOf(const std::string& runtimeDir) {
  const std::string marker = "XDG_RUNTIME_DIR=" + runtimeDir;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string variable;
    // Entries in environ end with a NUL byte, and the whole entry must match, so a longer path
    // with the same beginning is not hit.
    while (std::getline(environ, variable, '\0')) {
      if (variable == marker) {
        ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
        break;
      }
    }
  }
}

}  // namespace

WaylandDesktop::~WaylandDesktop() {
  desk_.stop();
  // The script stops its daemons when it ends; on a machine so busy that it had to be killed
  // before it could, none of them may outlive the test.
  if (!dir_.empty()) killDaemonsOf(dir_ + "/desk/run");
  // With an error code, remove_all reports a failed deletion without throwing out of the
  // destructor.
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

Status WaylandDesktop::setChooserAnswer(const std::string& output) {
  const std::string path = dir_ + "/desk/chooser-answer";
  std::ofstream out(path, std::ios::trunc);
  out << output << (output.empty() ? "" : "\n");
  // Closing flushes the buffer, so the check below also sees a write that fails only then.
  out.close();
  if (!out) return deskError("Cannot write " + path);
  return Status::success();
}

// Counts the lines of the chooser's log; a log that does not exist yet gives 0.
int WaylandDesktop::chooserRuns() const {
  std::ifstream in(dir_ + "/desk/chooser.log");
  int lines = 0;
  std::string line;
  while (std::getline(in, line)) ++lines;
  return lines;
}

void WaylandDesktop::killCompositor() {
  // The guard matters because kill with -1 would signal every process the user may signal.
  if (compositor_ > 0) ::kill(compositor_, SIGKILL);
}

std::string WaylandDesktop::logTail(const std::string& name) const {
  std::ifstream in(dir_ + "/desk/logs/" + name + ".log");
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  // Keeps the last 3000 bytes: a 5000-byte log is returned from offset 2000.
  return all.size() > 3000 ? all.substr(all.size() - 3000) : all;
}

}  // namespace norvane::test
