/*
 * Tests the two pure rules, classifyTopLevel() and displayAt(), by calling them directly with
 * hand-made facts and frames, so no X server is needed. Each test walks a table whose case name is
 * printed on failure.
 */
#include "platform/x11/x11_window_classifier.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace norvane::x11 {
namespace {

using Kind = PickTarget::Kind;

// Has to equal the classifier's own desktop layer, which is private to its source file; if that
// one changes, this must follow.
constexpr int64_t kDesktop = static_cast<int64_t>(INT32_MIN) + 20;
constexpr int64_t kDock = 20;

// The ID is arbitrary, since classifyTopLevel() looks only at the layer and the application.
Window listed(int64_t layer, const std::string& bundleID = "org.example.Editor") {
  Window w;
  w.windowID = 7;
  w.windowLayer = layer;
  w.owningApplication = RunningApplication{bundleID, "Editor"};
  return w;
}

TEST(WindowClassifierTest, TopLevelWindowsAreWindowsDesktopsOrIgnored) {
  // These windows are named locals because the facts below hold plain pointers to them, which must
  // stay valid until the loop has run.
  const Window normal = listed(0);
  const Window studio = listed(0, "com.norvane.studio");
  const Window nameless = [] {
    Window w = listed(0);
    w.owningApplication.reset();
    return w;
  }();
  const Window desktopClient = listed(kDesktop);
  const Window dockClient = listed(kDock);
  // The first flag allows windows, the second displays. Only this configuration excludes an
  // application, the one that owns the studio window.
  const PickerConfiguration everything{true, true, {"com.norvane.studio"}};
  const PickerConfiguration displaysOnly{false, true, {}};
  const PickerConfiguration windowsOnly{true, false, {}};

  struct Case {
    const char* name;
    TopLevelFacts facts;
    PickerConfiguration config;
    Kind expected;
  };
  // Facts not named in a case keep their defaults, so the empty one describes a frame with no
  // client, no type and no override-redirect.
  const std::vector<Case> cases = {
      {"the root", {.isRoot = true}, everything, Kind::kDesktop},
      {"a window gone meanwhile", {.gone = true}, everything, Kind::kIgnored},
      {"a frame without a client", {}, everything, Kind::kDesktop},
      {"a desktop-type window", {.typeLayer = kDesktop}, everything, Kind::kDesktop},
      {"a dock without a client", {.typeLayer = kDock}, everything, Kind::kIgnored},
      {"a normal-type window without a client", {.typeLayer = 0}, everything, Kind::kDesktop},
      {"an override-redirect pop-up", {.overrideRedirect = true}, everything, Kind::kIgnored},
      {"a listed application window",
       {.hasClient = true, .listedClient = &normal},
       everything,
       Kind::kWindow},
      {"an unlisted client", {.hasClient = true}, everything, Kind::kIgnored},
      {"an excluded application's window",
       {.hasClient = true, .listedClient = &studio},
       everything,
       Kind::kIgnored},
      {"a window without an application",
       {.hasClient = true, .listedClient = &nameless},
       everything,
       Kind::kWindow},
      {"a desktop client",
       {.hasClient = true, .listedClient = &desktopClient},
       everything,
       Kind::kDesktop},
      {"a dock client",
       {.hasClient = true, .listedClient = &dockClient},
       everything,
       Kind::kIgnored},
      {"a window when only displays may be picked",
       {.hasClient = true, .listedClient = &normal},
       displaysOnly,
       Kind::kDesktop},
      {"the root when only windows may be picked", {.isRoot = true}, windowsOnly, Kind::kIgnored},
      {"a window when only windows may be picked",
       {.hasClient = true, .listedClient = &normal},
       windowsOnly,
       Kind::kWindow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyTopLevel(c.facts, c.config), c.expected) << c.name;
  }
}

TEST(WindowClassifierTest, ThePointerPicksTheMonitorItIsOnElseTheNearest) {
  // Side by side with different heights, which leaves a strip below the second monitor that
  // belongs to neither.
  std::vector<Display> displays(2);
  displays[0].displayID = 1;
  displays[0].frame = Rect{0, 0, 1920, 1080};
  displays[1].displayID = 2;
  displays[1].frame = Rect{1920, 0, 1280, 1024};
  struct Case {
    const char* name;
    int x, y;
    uint32_t expected;
  };
  // For (1925, 1050) the first monitor is 6 pixels away sideways, squared 36, and the second 27
  // upwards, squared 729, so the first wins. For (2500, 1100) the second is 77 away, the first 581
  // sideways and 21 upwards.
  const std::vector<Case> cases = {
      {"the first's top left corner", 0, 0, 1},
      {"the first's bottom right corner", 1919, 1079, 1},
      {"the second's top left corner", 1920, 0, 2},
      {"the second's bottom right corner", 3199, 1023, 2},
      {"right of the first and below the second, nearer the first", 1925, 1050, 1},
      {"below the second", 2500, 1100, 2},
      {"left of the first", -50, 500, 1},
      {"right of the second", 4000, 10, 2},
  };
  for (const Case& c : cases) {
    const Display* d = displayAt(displays, c.x, c.y);
    // Asserted, not merely expected, because the next line dereferences the pointer.
    ASSERT_NE(d, nullptr) << c.name;
    EXPECT_EQ(d->displayID, c.expected) << c.name;
  }
  // With no displays there is no nearest one either, so callers must be ready for null.
  EXPECT_EQ(displayAt({}, 0, 0), nullptr);
}

}  // namespace
}  // namespace norvane::x11
