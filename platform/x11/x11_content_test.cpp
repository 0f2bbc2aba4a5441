/*
 * Tests the content query against a virtual X desktop, and the text and layer functions on their
 * own. The fixture starts a new desktop for each test, points a capture service at its display,
 * and has helpers to open windows and to turn the callback's answer into a plain ShareableContent.
 * Tests arrange monitors or windows first and call content() afterwards, as each call queries
 * anew. The tests after the fixture's own use no virtual desktop.
 */
#include "platform/x11/x11_content.h"

#include <gtest/gtest.h>

#include <climits>

#include "platform/x11/x11_screen_capture.h"
#include "tests/support/virtual_desktop.h"

namespace norvane::x11 {
namespace {

using test::TestWindowOptions;
using test::VirtualDesktop;

class X11ContentTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may use desktop_ and
  // service_ without checking them.
  void SetUp() override {
    auto started = VirtualDesktop::start();
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(started.value());
    service_ = std::make_unique<X11ScreenCaptureService>(desktop_->displayName());
  }

  // Relies on the callback running before getShareableContent returns: the lambda writes to
  // locals, and the count must already be 1. On an error it records a failure and returns empty
  // content, so the caller's own checks still run.
  ShareableContent content(bool excludeDesktopWindows = true, bool onScreenOnly = true) {
    std::optional<Result<ShareableContent>> answer;
    int calls = 0;
    service_->getShareableContent(excludeDesktopWindows, onScreenOnly,
                                  [&](Result<ShareableContent> r) {
                                    ++calls;
                                    answer.emplace(std::move(r));
                                  });
    EXPECT_EQ(calls, 1);
    if (!answer || !answer->ok()) {
      ADD_FAILURE() << (answer ? answer->error().fullDescription() : "no answer");
      return {};
    }
    return answer->value();
  }

  // The result points into `c`, so callers keep the content in a named variable. Null means the
  // window is not listed, which several tests expect.
  static const Window* find(const ShareableContent& c, uint32_t id) {
    for (const Window& w : c.windows) {
      if (w.windowID == id) return &w;
    }
    return nullptr;
  }

  // Returns 0 on failure, which is no valid window ID in X, so a later find() comes back null.
  uint32_t open(const TestWindowOptions& options) {
    auto id = desktop_->openWindow(options);
    EXPECT_TRUE(id.ok()) << id.error().fullDescription();
    return id.ok() ? *id : 0;
  }

  // Declared before service_ and therefore destroyed after it, so the service goes away while its
  // display still exists.
  std::unique_ptr<VirtualDesktop> desktop_;
  std::unique_ptr<X11ScreenCaptureService> service_;
};

TEST_F(X11ContentTest, ListsRandrMonitorsAsDisplaysByNameAtom) {
  // The two monitors split the 1280-pixel screen unevenly, 512 + 768, so swapped frames or widths
  // would show.
  ASSERT_TRUE(desktop_->setMonitors({{"LEFT", 0, 0, 512, 720}, {"RIGHT", 512, 0, 768, 720}}).ok());
  ShareableContent c = content();
  ASSERT_EQ(c.displays.size(), 2u);
  EXPECT_EQ(c.displays[0].displayID, *desktop_->atom("LEFT"));
  EXPECT_EQ(c.displays[1].displayID, *desktop_->atom("RIGHT"));
  EXPECT_EQ(c.displays[0].frame, (Rect{0, 0, 512, 720}));
  EXPECT_EQ(c.displays[1].frame, (Rect{512, 0, 768, 720}));
  EXPECT_EQ(c.displays[1].width, 768);
  EXPECT_EQ(c.displays[1].height, 720);
}

TEST_F(X11ContentTest, OneDisplayCoversTheScreenByDefault) {
  ShareableContent c = content();
  ASSERT_EQ(c.displays.size(), 1u);
  EXPECT_EQ(c.displays[0].frame, (Rect{0, 0, 1280, 720}));
  // Only non-zero is required, since the ID may be a monitor's name atom or the root window's ID.
  EXPECT_NE(c.displays[0].displayID, 0u);
}

TEST_F(X11ContentTest, WindowsCarryTheirClientFrameAndLayerByType) {
  const uint32_t normal = open({.title = "Normal", .width = 300, .height = 200});
  const uint32_t dock = open({.title = "Dock", .width = 400, .height = 40, .type = "dock"});
  const uint32_t tooltip = open({.title = "Tip", .width = 120, .height = 30, .type = "tooltip"});
  const uint32_t desktop = open({.title = "Desk", .width = 200, .height = 200, .type = "desktop"});

  ShareableContent c = content(/*excludeDesktopWindows=*/true);
  const Window* w = find(c, normal);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowLayer, 0);
  auto geometry = desktop_->windowGeometry(normal);
  ASSERT_TRUE(geometry.ok());
  // The position is compared with what the desktop reports rather than with a constant, because a
  // window manager may place the window where it likes.
  EXPECT_EQ(w->frame, *geometry);
  EXPECT_EQ(w->frame.width, 300);
  ASSERT_NE(find(c, dock), nullptr);
  EXPECT_EQ(find(c, dock)->windowLayer, 20);
  ASSERT_NE(find(c, tooltip), nullptr);
  EXPECT_EQ(find(c, tooltip)->windowLayer, 200);
  EXPECT_EQ(find(c, desktop), nullptr);

  // The same windows are queried again, so the desktop window's absence above is due to the flag
  // alone.
  ShareableContent all = content(/*excludeDesktopWindows=*/false);
  ASSERT_NE(find(all, desktop), nullptr);
  EXPECT_EQ(find(all, desktop)->windowLayer, static_cast<int64_t>(INT32_MIN) + 20);
}

TEST_F(X11ContentTest, TitlesAndOwnersAreAbsentEmptyOrPresent) {
  struct Case {
    TestWindowOptions options;
    std::optional<std::string> title;
    std::optional<RunningApplication> owner;
  };
  // The rows cover a title and class, neither, an empty title, and an owner known only by process
  // ID. The last expected name has 15 characters, the most that Linux keeps in comm.
  const std::vector<Case> cases = {
      {{.title = "Notes", .wmClass = "Editor"}, "Notes", RunningApplication{"Editor", "Editor"}},
      {{.title = std::nullopt, .wmClass = std::nullopt}, std::nullopt, std::nullopt},
      {{.title = "", .wmClass = "Editor"}, "", RunningApplication{"Editor", "Editor"}},
      {{.title = "Café — ✓", .wmClass = std::nullopt, .setPid = true},
       "Café — ✓",
       RunningApplication{"", "norvane-test-wi"}},
  };
  // All windows are opened before the single query, so cases 0 and 2 share the "Editor" class
  // within one answer and the count of applications below tests the merging.
  std::vector<uint32_t> ids;
  for (const Case& k : cases) ids.push_back(open(k.options));
  ShareableContent c = content();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    const Window* w = find(c, ids[i]);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->title, cases[i].title);
    // Fatal, because the checks below dereference the window's owner whenever the case has one.
    ASSERT_EQ(w->owningApplication.has_value(), cases[i].owner.has_value());
    if (cases[i].owner) {
      EXPECT_EQ(w->owningApplication->bundleIdentifier, cases[i].owner->bundleIdentifier);
      EXPECT_EQ(w->owningApplication->applicationName, cases[i].owner->applicationName);
    }
  }
  // Each application once.
  int editors = 0;
  for (const auto& app : c.applications) editors += app.bundleIdentifier == "Editor";
  EXPECT_EQ(editors, 1);
}

TEST_F(X11ContentTest, MinimisedWindowsAreOnlyListedWhenOffScreenOnesAreAsked) {
  const uint32_t shown = open({.title = "Shown"});
  const uint32_t minimised = open({.title = "Minimised"});
  // With --sync the command waits until the window is minimised; otherwise the query could run too
  // early and still list it.
  auto r = desktop_->runCommand({"xdotool", "windowminimize", "--sync", std::to_string(minimised)});
  ASSERT_TRUE(r.ok() && r->exitStatus == 0);

  ShareableContent onScreen = content(true, true);
  EXPECT_NE(find(onScreen, shown), nullptr);
  EXPECT_EQ(find(onScreen, minimised), nullptr);
  ShareableContent all = content(true, false);
  EXPECT_NE(find(all, minimised), nullptr);
}

TEST(X11ContentNoServerTest, UnreachableDisplayFailsTheRequest) {
  X11ScreenCaptureService service(":4242");
  std::optional<Result<ShareableContent>> answer;
  service.getShareableContent(true, true, [&](Result<ShareableContent> r) { answer.emplace(r); });
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->ok());
  EXPECT_EQ(answer->error().domain, "X11");
  EXPECT_EQ(answer->error().code, kCannotOpenDisplay);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(answer->error().localizedDescription().rfind("Cannot open X display \":4242\"", 0), 0u)
      << answer->error().localizedDescription();
}

TEST(X11TextTest, InvalidUtf8IsReplacedAndLatin1Converted) {
  EXPECT_EQ(sanitizeUtf8("plain"), "plain");
  EXPECT_EQ(sanitizeUtf8("caf\xc3\xa9"), "caf\xc3\xa9");
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(sanitizeUtf8("a\xff"
                         "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(sanitizeUtf8("\xc3"), "\xef\xbf\xbd");                  // cut short
  EXPECT_EQ(sanitizeUtf8("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong
  EXPECT_EQ(latin1ToUtf8("caf\xe9"), "caf\xc3\xa9");
}

TEST(X11TextTest, WindowTypesMapToLayers) {
  EXPECT_EQ(windowLayerForType("_NET_WM_WINDOW_TYPE_NORMAL"), 0);
  EXPECT_EQ(windowLayerForType("_NET_WM_WINDOW_TYPE_DIALOG"), 0);
  EXPECT_EQ(windowLayerForType("_NET_WM_WINDOW_TYPE_UTILITY"), 0);
  EXPECT_EQ(windowLayerForType("_NET_WM_WINDOW_TYPE_DOCK"), 20);
  EXPECT_EQ(windowLayerForType("_NET_WM_WINDOW_TYPE_POPUP_MENU"), 101);
  EXPECT_EQ(windowLayerForType("_NET_WM_WINDOW_TYPE_NOTIFICATION"), 25);
  // A vendor type must give nullopt rather than 0, so that the query can go on to the next type in
  // the window's list.
  EXPECT_EQ(windowLayerForType("_KDE_NET_WM_WINDOW_TYPE_OVERRIDE"), std::nullopt);
}

}  // namespace
}  // namespace norvane::x11
