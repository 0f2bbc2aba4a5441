/*
 * Exercises the pointer service against a real X server on a virtual desktop that is started
 * afresh for each test. Input goes in from outside, mainly through xdotool and pointer moves, and
 * the tests read back what the service reports. Button and cursor events reach the service on a
 * thread of its own, so answers that depend on them are polled with eventually(). The statistics
 * counters show what the answers alone cannot: whether one came from the stored state or cost a
 * request to the server. Presses are counted from the moment the service connects, so tests that
 * check totals call it once before the first click.
 */
#include "platform/x11/x11_pointer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "platform/x11/x11_connection.h"
#include "tests/support/virtual_desktop.h"

namespace norvane::x11 {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestWindowOptions;
using test::VirtualDesktop;

// Failure text for the held buttons only; the press counts are not part of it.
std::string describe(const MouseButtons& b) {
  return std::string("left ") + (b.left ? "down" : "up") + ", right " + (b.right ? "down" : "up");
}

class X11PointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VirtualDesktop::start();
    // A fatal failure here keeps the test body from running, so the tests can use desktop_ without
    // checking it.
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(started.value());
  }

  // Opens a window and puts the pointer in its middle (clicks there do not open the window
  // manager's desktop menus). Returns its geometry.
  Rect windowUnderPointer(const TestWindowOptions& options = {}) {
    auto id = desktop_->openWindow(options);
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // On failure the caller gets an empty Rect and the test goes on, already marked as failed.
    EXPECT_TRUE(id.ok()) << id.error().fullDescription();
    if (!id.ok()) return {};
    auto g = desktop_->windowGeometry(*id);
    EXPECT_TRUE(g.ok());
    if (!g.ok()) return {};
    EXPECT_TRUE(desktop_
                    ->movePointer(static_cast<int>(g->x + g->width / 2),
                                  static_cast<int>(g->y + g->height / 2))
                    .ok());
    return *g;
  }

  // Runs one xdotool command on the virtual desktop. A failed ASSERT in here leaves only this
  // helper: the test is marked as failed, but its next line still runs.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = desktop_->runCommand(argv);
    ASSERT_TRUE(r.ok()) << r.error().fullDescription();
    ASSERT_EQ(r->exitStatus, 0);
  }

  // Outlives the services under test: they are locals of the test bodies, so they close their
  // connections before the fixture lets the desktop go.
  std::unique_ptr<VirtualDesktop> desktop_;
};

TEST_F(X11PointerTest, NothingIsContactedBeforeTheFirstCall) {
  X11PointerService service(desktop_->displayName());
  EXPECT_EQ(service.statistics().connectAttempts, 0);
  // The answer does not matter here; the call is what makes the service connect.
  service.buttons();
  EXPECT_EQ(service.statistics().connectAttempts, 1);
}

TEST_F(X11PointerTest, ButtonsFollowPressesAndReleasesWithoutAskingPerCall) {
  windowUnderPointer();
  X11PointerService service(desktop_->displayName());
  // Also makes the service connect, so that the presses below are counted from zero. Presses made
  // before the connection would be missing from the totals.
  ASSERT_EQ(service.buttons(), MouseButtons{});

  // A client holding the pointer grab (as a menu or a drag does) must not hide the buttons.
  auto grabber = Connection::open(desktop_->displayName());
  ASSERT_TRUE(grabber.ok());
  auto grab = [&](bool on) {
    xcb_connection_t* x = (*grabber)->get();
    if (!on) {
      ASSERT_TRUE(check(**grabber, xcb_ungrab_pointer_checked(x, XCB_CURRENT_TIME), "Ungrab").ok());
      return;
    }
    // With owner_events 0 the server reports pointer events to the grabbing client alone, so
    // ordinary button events would not reach anyone else. The service has to learn of the press
    // through its raw events.
    auto r = reply(
        **grabber,
        xcb_grab_pointer(x, 0, (*grabber)->root(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        xcb_grab_pointer_reply, "GrabPointer");
    ASSERT_TRUE(r.ok());
    // A refused grab is not an X error: the reply arrives normally and only its status tells, so
    // both are checked.
    ASSERT_EQ((*r)->status, XCB_GRAB_STATUS_SUCCESS);
  };

  struct Step {
    std::vector<std::string> command;
    MouseButtons expected;
    // True: another client holds the pointer grab while the command runs and until its result has
    // been seen.
    bool grabbed;
  };
  // Held buttons, then the presses counted so far.
  const std::vector<Step> steps = {
      {{"mousedown", "1"}, {true, false, 1, 0}, false},
      {{"mouseup", "1"}, {false, false, 1, 0}, false},
      {{"mousedown", "3"}, {false, true, 1, 1}, false},
      {{"mousedown", "1"}, {true, true, 2, 1}, false},
      {{"mouseup", "3"}, {true, false, 2, 1}, false},
      {{"mouseup", "1"}, {false, false, 2, 1}, false},
      {{"mousedown", "1"}, {true, false, 3, 1}, true},
      {{"mouseup", "1"}, {false, false, 3, 1}, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command[0] + " " + step.command[1] + (step.grabbed ? " (grabbed)" : ""));
    // The grab is taken before the command and released only after the wait. Released earlier, it
    // could be gone before the service had handled the event, and the step would prove nothing
    // about grabs.
    if (step.grabbed) grab(true);
    xdotool(step.command);
    EXPECT_TRUE(eventually([&] { return service.buttons() == step.expected; }))
        << "still " << describe(service.buttons());
    if (step.grabbed) grab(false);
  }

  // Nothing changes now: the answers come from the stored state.
  const int64_t queries = service.statistics().buttonQueries;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(service.buttons(), (MouseButtons{false, false, 3, 1}));
  EXPECT_EQ(service.statistics().buttonQueries, queries);
}

TEST_F(X11PointerTest, TapsTooShortToSeeHeldAreCountedAsTheirButton) {
  windowUnderPointer();
  X11PointerService service(desktop_->displayName());
  ASSERT_EQ(service.buttons(), MouseButtons{});
  struct Case {
    std::vector<std::string> command;
    uint64_t left, right;  // presses counted after the command
  };
  // The counts are running totals, not per row: one left tap, then three more, gives 4, while the
  // right count stays at the 1 from the second row.
  const Case cases[] = {
      {{"click", "1"}, 1, 0},                                   // a touchpad's tap: no hold at all
      {{"click", "3"}, 1, 1},                                   //
      {{"click", "--repeat", "3", "--delay", "0", "1"}, 4, 1},  // three taps in a row
      {{"click", "2"}, 4, 1},                                   // the middle button is neither
      {{"click", "4"}, 4, 1},                                   // nor is a wheel step
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0] + " " + c.command.back());
    xdotool(c.command);
    // Waits for the release as well as the counts, since a press is counted from its event while
    // the held state follows from a separate question. The last two rows expect unchanged numbers,
    // so they can be met at once; the left total is compared with 4 again after the mapping test.
    EXPECT_TRUE(eventually([&] {
      MouseButtons b = service.buttons();
      return b.leftPresses == c.left && b.rightPresses == c.right && !b.left && !b.right;
    })) << service.buttons().leftPresses
        << " " << service.buttons().rightPresses;
  }

  // A left-handed mapping swaps what the device's buttons mean.
  auto mapped = desktop_->runCommand({"xmodmap", "-e", "pointer = 3 2 1"});
  ASSERT_TRUE(mapped.ok() && mapped->exitStatus == 0);
  // Each poll clicks again, so a click made before the new mapping is in force does no harm to the
  // wait. The right count stands at 1 beforehand and several clicks may land, hence at least 2
  // rather than exactly 2.
  EXPECT_TRUE(eventually([&] {
    xdotool({"click", "1"});
    return service.buttons().rightPresses >= 2;
  })) << "a device's first button pressed as the right one after the mapping";
  // Still the 4 from the table: none of the clicks made under the new mapping may count as a left
  // press.
  EXPECT_EQ(service.buttons().leftPresses, 4u);
  ASSERT_TRUE(desktop_->runCommand({"xmodmap", "-e", "pointer = default"}).ok());
}

TEST_F(X11PointerTest, WithoutXInput2TheButtonsAreAskedForOnEveryCall) {
  windowUnderPointer();
  X11PointerService service(desktop_->displayName(), X11PointerService::Options{false});
  EXPECT_EQ(service.buttons(), MouseButtons{});
  xdotool({"mousedown", "3"});
  // The expected value names only the held buttons and leaves the press counts at their defaults,
  // because presses are counted from XInput 2 events, which this path does without.
  EXPECT_TRUE(eventually([&] { return service.buttons() == MouseButtons{false, true}; }));
  // Read after the wait, because each poll above was itself a buttons() call and so a query.
  const int64_t queries = service.statistics().buttonQueries;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(service.buttons(), (MouseButtons{false, true}));
  EXPECT_EQ(service.statistics().buttonQueries, queries + 10);
  xdotool({"mouseup", "3"});
  EXPECT_TRUE(eventually([&] { return service.buttons() == MouseButtons{}; }));
}

// The test window's --white-on-press, which benchmarks use to see a click in a recording.
TEST_F(X11PointerTest, TestWindowTurnsWhiteWhileButtonOneIsDownInIt) {
  const Rect g = windowUnderPointer({.color = 0x204080, .whiteOnPress = true});
  auto probe = Connection::open(desktop_->displayName());
  ASSERT_TRUE(probe.ok());
  // Reads one pixel of the root window, 5 in from the window's top left corner, and so sees what
  // is on the screen rather than what the window meant to draw.
  auto pixel = [&] {
    auto image = reply(
        **probe,
        xcb_get_image((*probe)->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, (*probe)->root(),
                      static_cast<int16_t>(g.x + 5), static_cast<int16_t>(g.y + 5), 1, 1, ~0u),
        xcb_get_image_reply, "GetImage");
    // The failure value has bits set above the lowest 24, so it can never equal a colour put
    // together below.
    if (!image.ok() || xcb_get_image_data_length(image->get()) < 4) return 0xdeadbeefu;
    const uint8_t* p = xcb_get_image_data(image->get());
    // The bytes come as blue, green, red: 0x204080 is read as 80 40 20, and p[2] = 0x20 moves back
    // to the top.
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  };
  X11PointerService service(desktop_->displayName());
  EXPECT_EQ(pixel(), 0x204080u);
  xdotool({"mousedown", "1"});
  EXPECT_TRUE(eventually([&] { return pixel() == 0xffffffu; })) << std::hex << pixel();
  EXPECT_TRUE(eventually([&] { return service.buttons().left; }));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(eventually([&] { return pixel() == 0x204080u; })) << std::hex << pixel();
  // Other buttons leave it alone.
  xdotool({"mousedown", "3"});
  // Makes sure the press has reached the server before the pixel is read; otherwise an unchanged
  // colour would show nothing.
  EXPECT_TRUE(eventually([&] { return service.buttons().right; }));
  EXPECT_EQ(pixel(), 0x204080u);
  xdotool({"mouseup", "3"});
}

TEST_F(X11PointerTest, LocationIsThePointerInRootCoordinates) {
  X11PointerService service(desktop_->displayName());
  for (Point p : {Point{100, 200}, Point{1279, 0}, Point{640, 719}}) {
    ASSERT_TRUE(desktop_->movePointer(static_cast<int>(p.x), static_cast<int>(p.y)).ok());
    // Compared at once, without eventually(): location() asks the server on each call and has no
    // stored state that could lag behind.
    EXPECT_EQ(service.location(), std::optional<Point>(p));
  }
}

TEST_F(X11PointerTest, CursorFollowsTheShapeUnderThePointerAndIsCachedMeanwhile) {
  const Rect text = windowUnderPointer({.cursor = "xterm"});
  // Off the window again, 50 to the right of its edge, so that the first picture is the cursor
  // outside it and not the window's own.
  ASSERT_TRUE(desktop_->movePointer(static_cast<int>(text.x + text.width + 50), 5).ok());
  X11PointerService service(desktop_->displayName());

  auto first = service.currentCursor();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(first->width, 0);
  // One element per pixel with no padding between rows: a 24 by 24 cursor has 576.
  EXPECT_EQ(first->argb.size(), static_cast<size_t>(first->width) * first->height);
  EXPECT_EQ(service.statistics().cursorFetches, 1);
  for (int i = 0; i < 100; ++i) {
    auto again = service.currentCursor();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->serial, first->serial);
    // Button reads in between must not make the cached picture stale.
    service.buttons();
  }
  EXPECT_EQ(service.statistics().cursorFetches, 1);

  ASSERT_TRUE(desktop_
                  ->movePointer(static_cast<int>(text.x + text.width / 2),
                                static_cast<int>(text.y + text.height / 2))
                  .ok());
  // Kept outside the lambda so that the picture which ended the wait can be examined afterwards.
  std::optional<CursorPicture> beam;
  EXPECT_TRUE(eventually([&] {
    beam = service.currentCursor();
    // Until the cursor-notify event has arrived the cache still answers with the old picture, so a
    // changed serial is the sign that the new one was fetched.
    return beam && beam->serial != first->serial;
  }));
  ASSERT_TRUE(beam.has_value());
  EXPECT_NE(beam->argb, first->argb);
  const int64_t fetches = service.statistics().cursorFetches;
  // One fetch for the first picture and at least one for the beam; the polls may catch further
  // changes on the way, so the exact number is left open.
  EXPECT_GE(fetches, 2);

  ASSERT_TRUE(desktop_->movePointer(static_cast<int>(text.x + text.width + 50), 5).ok());
  std::optional<CursorPicture> back;
  EXPECT_TRUE(eventually([&] {
    back = service.currentCursor();
    // The serial belongs to the shape, not to the change: going back to the earlier cursor has to
    // bring its earlier serial back.
    return back && back->serial == first->serial;
  }));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->argb, first->argb);
  EXPECT_EQ(back->hotX, first->hotX);
  EXPECT_EQ(back->hotY, first->hotY);
}

TEST_F(X11PointerTest, ManyThreadsReadAtOnce) {
  const Rect text = windowUnderPointer({.cursor = "xterm"});
  X11PointerService service(desktop_->displayName());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> cursors{0};
  // One thread for each of the three reading calls, so that they overlap with one another and with
  // the events caused below.
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&, i] {
      while (!done) {
        if (i == 0) service.buttons();
        // Adds 1 when there was a picture and 0 when not, so the check at the end shows that this
        // reader got real answers.
        if (i == 1) cursors += service.currentCursor().has_value();
        if (i == 2) service.location();
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(desktop_->movePointer(static_cast<int>(text.x + text.width + 20 + k), 5).ok());
    xdotool({"click", "1"});
    ASSERT_TRUE(
        desktop_->movePointer(static_cast<int>(text.x + 10 + k), static_cast<int>(text.y + 10))
            .ok());
  }
  // After the burst of clicks, one slow press and release shows that the stored state still
  // follows the button and did not get stuck.
  xdotool({"mousedown", "1"});
  EXPECT_TRUE(eventually([&] { return service.buttons().left; }));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(eventually([&] { return !service.buttons().left; }));
  done = true;
  // The readers have to be finished before the service is destroyed, as no call may still be
  // running then. Setting done first is what lets them leave their loops.
  for (auto& t : readers) t.join();
  EXPECT_GT(cursors.load(), 0);
}

TEST_F(X11PointerTest, AnUnreachableDisplayReportsNothingAndIsRetriedOnlyAfterAWhile) {
  // A display number nobody serves.
  X11PointerService service(":4187");
  // 150 calls in quick succession fall within one retry interval, so they share the single attempt
  // made by the first.
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(service.buttons(), MouseButtons{});
    EXPECT_EQ(service.location(), std::nullopt);
    EXPECT_FALSE(service.currentCursor().has_value());
  }
  EXPECT_EQ(service.statistics().connectAttempts, 1);
  // Waiting alone does not reconnect. The attempt is made by the next call after the interval,
  // here 2000 ms plus a margin of 200 ms.
  std::this_thread::sleep_for(X11PointerService::kRetryInterval + 200ms);
  service.buttons();
  EXPECT_EQ(service.statistics().connectAttempts, 2);
}

TEST_F(X11PointerTest, AServerThatGoesAwayLeavesNothingPressed) {
  windowUnderPointer();
  X11PointerService service(desktop_->displayName());
  xdotool({"mousedown", "1"});
  ASSERT_TRUE(eventually([&] { return service.buttons().left; }));
  // Fills the picture cache while the server is alive, so that the check below shows a cached
  // cursor is not handed out once the connection is gone.
  ASSERT_TRUE(service.currentCursor().has_value());
  desktop_->killServer();
  // The button was never released, so only the loss of the connection can clear it.
  EXPECT_TRUE(eventually([&] { return !service.buttons().left; }));
  EXPECT_TRUE(eventually([&] { return !service.location().has_value(); }));
  EXPECT_TRUE(eventually([&] { return !service.currentCursor().has_value(); }));
  const int64_t attempts = service.statistics().connectAttempts;
  for (int i = 0; i < 50; ++i) service.buttons();
  // One more attempt is allowed because the retry interval may run out during the loop; an attempt
  // per call would add up to 50.
  EXPECT_LE(service.statistics().connectAttempts, attempts + 1);
}

}  // namespace
}  // namespace norvane::x11

namespace norvane::x11 {
namespace {

using namespace std::chrono_literals;

// Counts what the service tells its observer.
struct CountingObserver : PointerObserver {
  // Atomic because the service can call from its own thread while the test reads the counts.
  std::atomic<int> buttons{0};
  std::atomic<int> cursors{0};
  // Called with the service's observation mutex held, so the callbacks only count and do not call
  // back into the service.
  void pointerButtonsMayHaveChanged() override { ++buttons; }
  void pointerCursorMayHaveChanged() override { ++cursors; }
};

TEST_F(X11PointerTest, TheObserverHearsOfButtonAndCursorChangesOnly) {
  // Presses on the window: on the desktop they would open the window manager's menus.
  const Rect text = windowUnderPointer({.cursor = "xterm"});
  X11PointerService service(desktop_->displayName());
  CountingObserver observer;
  // Connects the service too, so changes are watched without a buttons() or currentCursor() call
  // having been made.
  service.setObserver(&observer);
  // That nothing happens cannot be polled for, so the test gives a stray notice a fixed time to
  // show up.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(observer.buttons.load(), 0);  // nothing changed, nothing told

  xdotool({"mousedown", "3"});
  // At least 1, not exactly 1: the counted press and the held state learned afterwards may each be
  // told.
  EXPECT_TRUE(eventually([&] { return observer.buttons.load() >= 1; }));
  // The press is told of as soon as it is counted; the held state follows its own question.
  EXPECT_TRUE(eventually([&] { return service.buttons().right; }));
  xdotool({"mouseup", "3"});
  EXPECT_TRUE(eventually([&] { return observer.buttons.load() >= 2; }));

  // Off the window and back: the cursor changes twice.
  const int cursors = observer.cursors.load();
  ASSERT_TRUE(desktop_->movePointer(static_cast<int>(text.x + text.width + 50), 5).ok());
  EXPECT_TRUE(eventually([&] { return observer.cursors.load() > cursors; }));
  // A new starting point, so that notices from leaving the window do not pass for the one expected
  // on the way back.
  const int outside = observer.cursors.load();
  ASSERT_TRUE(desktop_
                  ->movePointer(static_cast<int>(text.x + text.width / 2),
                                static_cast<int>(text.y + text.height / 2))
                  .ok());
  EXPECT_TRUE(eventually([&] { return observer.cursors.load() > outside; }));

  // Once unset, nobody is told (the pointer is on the window again).
  service.setObserver(nullptr);
  const int before = observer.buttons.load();
  xdotool({"mousedown", "1"});
  // Without an observer the service itself still follows the buttons; only the notices stop.
  EXPECT_TRUE(eventually([&] { return service.buttons().left; }));
  xdotool({"mouseup", "1"});
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(observer.buttons.load(), before);
}

TEST_F(X11PointerTest, WithoutXInput2AWatchedServiceAsksForTheButtonsItself) {
  windowUnderPointer();
  X11PointerService service(desktop_->displayName(),
                            X11PointerService::Options{.useXInput2 = false});
  CountingObserver observer;
  service.setObserver(&observer);
  xdotool({"mousedown", "1"});
  // The test never calls buttons() here, so the notice can only come from the service asking the
  // server by itself.
  EXPECT_TRUE(eventually([&] { return observer.buttons.load() >= 1; }));
  xdotool({"mouseup", "1"});
  EXPECT_TRUE(eventually([&] { return observer.buttons.load() >= 2; }));
  // The observer is declared after the service and is therefore destroyed first. Unsetting it
  // keeps the service from calling an object that is gone.
  service.setObserver(nullptr);
}

}  // namespace
}  // namespace norvane::x11
