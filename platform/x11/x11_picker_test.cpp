/*
 * Runs X11ContentPicker against a real X server and window manager on a virtual desktop that is
 * started afresh for each test. A test opens windows, presents the picker with a recording
 * observer, sends pointer and key input through xdotool, and then checks the recorded answer.
 * Meanwhile a second connection of the fixture's own looks at the display from outside: the cursor
 * shown, the outline windows, pixels and grabs. Input must not be sent before the picker holds the
 * pointer, so tests present through a helper that waits for its crosshair. Answers may arrive on
 * another thread, which is why the recorder locks and tests wait instead of reading at once.
 */
#include "platform/x11/x11_picker.h"

#include <gtest/gtest.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/x11/x11_connection.h"
#include "platform/x11/x11_cursor.h"
#include "tests/support/virtual_desktop.h"

namespace norvane::x11 {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::TestWindowOptions;
using test::VirtualDesktop;

// An upper bound, not a delay: the wait ends as soon as an answer is there, so a long limit costs
// time only when none comes.
constexpr auto kWait = 10s;

// Records a picker's answers.
class Observer : public ContentPickerObserver {
 public:
  // Which fields count depends on kind: filter is filled for kFilter and error for kFailed;
  // otherwise they stay default-constructed. The callbacks leave thread empty because record()
  // sets it.
  struct Answer {
    enum class Kind { kCancel, kFilter, kFailed };
    Kind kind;
    ContentFilter filter;
    Error error;
    std::thread::id thread;
  };

  // Runs on the answering thread before the answer is recorded.
  std::function<void()> onAnswer;

  void pickerDidCancel() override { record({Answer::Kind::kCancel, {}, {}, {}}); }
  void pickerDidUpdateWithFilter(const ContentFilter& filter) override {
    record({Answer::Kind::kFilter, filter, {}, {}});
  }
  void pickerStartDidFailWithError(const Error& error) override {
    record({Answer::Kind::kFailed, {}, error, {}});
  }

  // The predicate looks at the stored answers, so one that arrived before the call returns true at
  // once and a spurious wake-up goes back to waiting. False means the timeout passed with nothing
  // recorded.
  bool waitForAnswer(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return !answers_.empty(); });
  }
  // Hands out a copy, so a test can inspect it without the lock while another thread may still
  // append.
  std::vector<Answer> answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  // The one answer, after a moment in which a second one would have shown.
  std::optional<Answer> onlyAnswer() {
    // A missing answer becomes an empty optional, which the tests turn into a fatal failure before
    // they dereference it.
    if (!waitForAnswer()) return std::nullopt;
    std::this_thread::sleep_for(200ms);
    auto all = answers();
    // EXPECT and not ASSERT, since ASSERT macros need a function returning void. front() exists
    // here: the wait succeeded and nothing removes answers.
    EXPECT_EQ(all.size(), 1u);
    return all.front();
  }

 private:
  void record(Answer answer) {
    // Called without the mutex and before the answer is stored. A test that has seen the answer
    // therefore also sees what the hook wrote, so the hooks can set plain local variables without
    // a lock of their own.
    if (onAnswer) onAnswer();
    answer.thread = std::this_thread::get_id();
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
    // Notified with the mutex still held, so a waiter cannot return, and let its test destroy this
    // object, while notify_all() is running.
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Answer> answers_;
};

class X11PickerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = VirtualDesktop::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use the three
    // members without checking them.
    ASSERT_TRUE(started.ok()) << started.error().fullDescription();
    desktop_ = std::move(started.value());
    auto opened = Connection::open(desktop_->displayName());
    ASSERT_TRUE(opened.ok());
    probe_ = std::move(opened.value());
    // XFixes expects each client to negotiate a version before its other requests, so this comes
    // ahead of the cursor reads made on probe_.
    ASSERT_TRUE(reply(*probe_, xcb_xfixes_query_version(probe_->get(), 4, 0),
                      xcb_xfixes_query_version_reply, "XFixesQueryVersion")
                    .ok());
    picker_ = std::make_unique<X11ContentPicker>(desktop_->displayName());
  }

  // A failure is recorded but does not stop the test; the caller then gets 0, which is no valid
  // window id.
  uint32_t open(const TestWindowOptions& options) {
    auto id = desktop_->openWindow(options);
    EXPECT_TRUE(id.ok()) << id.error().fullDescription();
    return id.ok() ? *id : 0;
  }
  Rect geometry(uint32_t window) {
    auto g = desktop_->windowGeometry(window);
    EXPECT_TRUE(g.ok());
    return g.ok() ? *g : Rect{};
  }

  // The server gives each cursor its own serial, so two differing readings mean that the cursor
  // shown has changed. 0 stands for a failed read.
  uint32_t cursorSerial() {
    auto image = fetchCursorImage(*probe_);
    return image.ok() ? image->serial : 0;
  }

  // Presents and waits until the picker holds the pointer: its crosshair is the cursor shown.
  void present(ContentPickerObserver& observer, PickerConfiguration config = {}) {
    // Read before presenting: taken afterwards, it could already be the crosshair's serial, and
    // the wait below would never see a change.
    const uint32_t before = cursorSerial();
    // The picker gets a bare pointer, so the observer must outlive the presentation; tests keep it
    // on their stack until the answer is in.
    picker_->present(config, &observer);
    ASSERT_TRUE(eventually([&] { return cursorSerial() != before; }))
        << "the picker's crosshair never showed";
  }

  // The arguments follow the program name, so {"key", "Escape"} runs "xdotool key Escape". A
  // command that cannot be run and one that exits with a non-zero status both fail the test.
  void xdotool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = desktop_->runCommand(argv);
    ASSERT_TRUE(r.ok()) << r.error().fullDescription();
    ASSERT_EQ(r->exitStatus, 0);
  }
  // The click lands wherever the pointer is, so the move has to come first. Button 1 is the left
  // one and 3 the right.
  void clickAt(int x, int y, int button = 1) {
    ASSERT_TRUE(desktop_->movePointer(x, y).ok());
    xdotool({"click", std::to_string(button)});
  }
  // Truncates to a whole pixel: x = 100 with width 201 gives 200.5, hence 200.
  static int centerX(const Rect& r) { return static_cast<int>(r.x + r.width / 2); }
  static int centerY(const Rect& r) { return static_cast<int>(r.y + r.height / 2); }

  // Grabs the pointer from a connection of the test's own; status of the grab.
  uint8_t grabPointer(const Connection& c) {
    // An active grab lasts until it is given back or its connection closes, so a caller that wants
    // to keep the pointer must keep `c` open. 0xff, for a failed request, matches none of the
    // protocol's grab statuses and so cannot pass for success.
    auto r = reply(
        c,
        xcb_grab_pointer(c.get(), 0, c.root(), XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                         XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        xcb_grab_pointer_reply, "GrabPointer");
    return r.ok() ? (*r)->status : 0xff;
  }
  // Whether the pointer is free to take, asked from a fresh connection (and given back).
  bool pointerFree() {
    // The connection has to be a new one because grabs belong to a client: one that already holds
    // the pointer may grab it again and would report it as free.
    auto c = Connection::open(desktop_->displayName());
    if (!c.ok()) return false;
    const bool free = grabPointer(**c) == XCB_GRAB_STATUS_SUCCESS;
    // Has no effect when the grab was refused, as the server ignores an ungrab from a client that
    // does not hold the pointer.
    check(**c, xcb_ungrab_pointer_checked((*c)->get(), XCB_CURRENT_TIME), "UngrabPointer");
    return free;
  }

  // The picker's outline bars on screen: viewable override-redirect windows on the root as thick
  // as the outline (the window manager keeps a tiny one of its own mapped).
  int outlineBars() {
    xcb_connection_t* x = probe_->get();
    auto tree =
        reply(*probe_, xcb_query_tree(x, probe_->root()), xcb_query_tree_reply, "QueryTree");
    // -1 differs from both counts the tests expect, 0 for no outline and 4 for a full one, so a
    // failed query cannot look like either.
    if (!tree.ok()) return -1;
    const xcb_window_t* children = xcb_query_tree_children(tree->get());
    int count = 0;
    for (int i = 0; i < xcb_query_tree_children_length(tree->get()); ++i) {
      auto a = reply(*probe_, xcb_get_window_attributes(x, children[i]),
                     xcb_get_window_attributes_reply, "GetWindowAttributes");
      auto g =
          reply(*probe_, xcb_get_geometry(x, children[i]), xcb_get_geometry_reply, "GetGeometry");
      // A window may be destroyed between the listing and these two queries; its replies then fail
      // and it is passed over.
      if (!a.ok() || !g.ok() || !(*a)->override_redirect ||
          (*a)->map_state != XCB_MAP_STATE_VIEWABLE) {
        continue;
      }
      // The smaller side is the thickness whichever way a bar runs, so horizontal and vertical
      // bars both match. The comparison adds 1 or 0.
      count += std::min((*g)->width, (*g)->height) == X11ContentPicker::kOutlineWidth;
    }
    return count;
  }

  // The window manager's frame of `client` (its top-level ancestor), in root coordinates with
  // the border.
  Rect frameOf(uint32_t client) {
    xcb_connection_t* x = probe_->get();
    xcb_window_t w = client;
    // Climbs from parent to parent until the next one up is the root. A client that was never
    // given a frame is its own top-level window and comes back itself.
    while (true) {
      auto tree = reply(*probe_, xcb_query_tree(x, w), xcb_query_tree_reply, "QueryTree");
      if (!tree.ok()) return {};
      if ((*tree)->parent == probe_->root()) break;
      w = (*tree)->parent;
    }
    auto g = reply(*probe_, xcb_get_geometry(x, w), xcb_get_geometry_reply, "GetGeometry");
    if (!g.ok()) return {};
    // X reports the position of the border's outer corner but a size without the border, so both
    // sides are added: a width of 200 with a border of 3 becomes 206.
    const int b = (*g)->border_width;
    return Rect{static_cast<double>((*g)->x), static_cast<double>((*g)->y),
                static_cast<double>((*g)->width + 2 * b),
                static_cast<double>((*g)->height + 2 * b)};
  }

  // 0xRRGGBB of the screen at (x, y).
  uint32_t screenPixel(int x, int y) {
    auto image = reply(*probe_,
                       xcb_get_image(probe_->get(), XCB_IMAGE_FORMAT_Z_PIXMAP, probe_->root(),
                                     static_cast<int16_t>(x), static_cast<int16_t>(y), 1, 1, ~0u),
                       xcb_get_image_reply, "GetImage");
    // Pixels made below never exceed 0xffffff, so this failure value cannot equal an expected
    // colour.
    if (!image.ok() || xcb_get_image_data_length(image->get()) < 4) return 0xdeadbeef;
    const uint8_t* p = xcb_get_image_data(image->get());
    // The bytes are taken as blue, green, red: 0x10, 0x20, 0x30 gives 0x302010.
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
  }

  // Members are destroyed in reverse order, so the picker and the probe connection go before the
  // desktop whose server they talk to.
  std::unique_ptr<VirtualDesktop> desktop_;
  std::unique_ptr<Connection> probe_;
  std::unique_ptr<X11ContentPicker> picker_;
};

TEST_F(X11PickerTest, ClickOnAWindowPicksItsClientWindowAfterLettingGoOfThePointer) {
  const uint32_t id = open({.title = "Notes", .wmClass = "Editor"});
  const Rect g = geometry(id);
  Observer observer;
  // Both start at values that fail the checks at the end, so a hook that never ran cannot pass the
  // test.
  bool freeAtAnswer = false;
  int barsAtAnswer = -1;
  // Asks during the callback itself, because the order is what is tested: by the time the answer
  // is delivered, the grab must be released and the outline gone. Looking after the wait would
  // also accept a late clean-up.
  observer.onAnswer = [&] {
    freeAtAnswer = pointerFree();
    barsAtAnswer = outlineBars();
  };
  present(observer);
  // Just inside the client's corner, where the outline lies over the frame's edge: the outline
  // itself must not be what is picked.
  clickAt(static_cast<int>(g.x) + 1, static_cast<int>(g.y) + 1);

  auto answer = observer.onlyAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->kind, Observer::Answer::Kind::kFilter) << answer->error.fullDescription();
  const ContentFilter& f = answer->filter;
  EXPECT_EQ(f.kind, ContentFilter::Kind::kWindow);
  EXPECT_EQ(f.style, ContentFilter::Style::kWindow);
  EXPECT_EQ(f.window.windowID, id);
  EXPECT_EQ(f.window.frame, g);
  EXPECT_EQ(f.contentRect, g);
  EXPECT_EQ(f.window.windowLayer, 0);
  EXPECT_EQ(f.window.title, std::optional<std::string>("Notes"));
  ASSERT_TRUE(f.window.owningApplication.has_value());
  EXPECT_EQ(f.window.owningApplication->bundleIdentifier, "Editor");
  // This answer comes from a thread other than the one that called present().
  EXPECT_NE(answer->thread, std::this_thread::get_id());
  EXPECT_TRUE(freeAtAnswer);
  EXPECT_EQ(barsAtAnswer, 0);
}

TEST_F(X11PickerTest, ClickOnTheDesktopPicksTheMonitorUnderThePointer) {
  ASSERT_TRUE(desktop_->setMonitors({{"A", 0, 0, 640, 720}, {"B", 640, 0, 640, 720}}).ok());
  // A display is identified by the atom of its monitor's name, so the expected ids are looked up
  // from the names set above.
  auto a = desktop_->atom("A");
  auto b = desktop_->atom("B");
  ASSERT_TRUE(a.ok() && b.ok());
  // A desktop-type window (what a desktop program draws the background with) counts as desktop.
  const Rect background = geometry(open({.wmClass = "Desktop", .type = "desktop"}));
  struct Case {
    const char* name;
    int x, y;
  };
  const std::vector<Case> cases = {
      {"bare desktop", 1000, 600},
      {"desktop-type window", centerX(background), centerY(background)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Monitor B begins at column 640, so x = 1000 belongs to B and x = 639 would still be A's.
    const bool second = c.x >= 640;
    const Rect monitor = second ? Rect{640, 0, 640, 720} : Rect{0, 0, 640, 720};
    // A new observer for each round, since onlyAnswer() expects exactly one answer in it; the
    // picker itself is reused.
    Observer observer;
    present(observer);
    clickAt(c.x, c.y);
    auto answer = observer.onlyAnswer();
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->kind, Observer::Answer::Kind::kFilter) << answer->error.fullDescription();
    const ContentFilter& f = answer->filter;
    EXPECT_EQ(f.kind, ContentFilter::Kind::kDisplay);
    EXPECT_EQ(f.style, ContentFilter::Style::kDisplay);
    EXPECT_EQ(f.display.displayID, second ? *b : *a);
    EXPECT_EQ(f.display.frame, monitor);
    EXPECT_EQ(f.contentRect, monitor);
  }
}

TEST_F(X11PickerTest, WithoutWindowsAllowedAClickOnAWindowPicksItsMonitor) {
  ASSERT_TRUE(desktop_->setMonitors({{"A", 0, 0, 640, 720}, {"B", 640, 0, 640, 720}}).ok());
  const uint32_t id = open({});
  const Rect g = geometry(id);
  Observer observer;
  present(observer, PickerConfiguration{.allowsWindow = false});
  clickAt(centerX(g), centerY(g));
  auto answer = observer.onlyAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->kind, Observer::Answer::Kind::kFilter);
  EXPECT_EQ(answer->filter.kind, ContentFilter::Kind::kDisplay);
  // The window's place is read back, not assumed, so the expected monitor follows from its centre.
  const Rect expected = centerX(g) < 640 ? Rect{0, 0, 640, 720} : Rect{640, 0, 640, 720};
  EXPECT_EQ(answer->filter.display.frame, expected);
}

TEST_F(X11PickerTest, OutlinesTheFrameUnderThePointerAndTheMonitorOverTheDesktop) {
  // A known fill colour lets the test tell the window's inside from the outline drawn around it.
  const uint32_t id = open({.color = 0x00ff00});
  const Rect g = geometry(id);
  const Rect frame = frameOf(id);
  // Also stops the test when frameOf() failed, since its empty Rect has width 0.
  ASSERT_GT(frame.width, g.width - 1);
  Observer observer;
  present(observer);
  ASSERT_TRUE(desktop_->movePointer(centerX(g), centerY(g)).ok());
  const uint32_t kOutline = X11ContentPicker::kOutlineColor;
  // The last column inside the frame: x = 100 with width 200 covers 100 to 299.
  const int right = static_cast<int>(frame.x + frame.width) - 1;
  const int bottom = static_cast<int>(frame.y + frame.height) - 1;
  // The move returns before the picker has necessarily reacted, so the pixels are polled. Two
  // opposite corners and a point halfway down the right side must all show the outline.
  EXPECT_TRUE(eventually([&] {
    return screenPixel(static_cast<int>(frame.x), static_cast<int>(frame.y)) == kOutline &&
           screenPixel(right, bottom) == kOutline && screenPixel(right, centerY(g)) == kOutline;
  })) << std::hex
      << screenPixel(static_cast<int>(frame.x), static_cast<int>(frame.y));
  // The outline must leave the middle of the window uncovered.
  EXPECT_EQ(screenPixel(centerX(g), centerY(g)), 0x00ff00u);

  // Over the desktop the whole monitor (here the screen) is outlined.
  const int desktopX = g.x > 640 ? 100 : 1180;
  ASSERT_TRUE(desktop_->movePointer(desktopX, 650).ok());
  // The screen is 1280 by 720, so (1279, 719) is its last pixel and (640, 719) lies in the middle
  // of the bottom edge.
  EXPECT_TRUE(eventually([&] {
    return screenPixel(0, 0) == kOutline && screenPixel(1279, 719) == kOutline &&
           screenPixel(640, 719) == kOutline;
  }));
  xdotool({"key", "Escape"});
  auto answer = observer.onlyAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->kind, Observer::Answer::Kind::kCancel);
  EXPECT_EQ(outlineBars(), 0);
}

TEST_F(X11PickerTest, EscapeAndTheRightButtonCancel) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      {"Escape", {"key", "Escape"}},
      {"right button", {"click", "3"}},
  };
  const uint32_t id = open({});
  const Rect g = geometry(id);
  // The pointer rests on a window that could be picked, so a right click treated as a choice would
  // give kFilter instead of kCancel.
  ASSERT_TRUE(desktop_->movePointer(centerX(g), centerY(g)).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Observer observer;
    bool freeAtAnswer = false;
    observer.onAnswer = [&] { freeAtAnswer = pointerFree(); };
    present(observer);
    xdotool(c.command);
    auto answer = observer.onlyAnswer();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->kind, Observer::Answer::Kind::kCancel);
    EXPECT_TRUE(freeAtAnswer);
  }
}

TEST_F(X11PickerTest, ExcludedDocksAndTooltipsAreNeitherOutlinedNorPicked) {
  const uint32_t normal =
      open({.title = "Normal", .wmClass = "Other", .width = 200, .height = 150});
  struct Case {
    const char* name;
    TestWindowOptions options;
  };
  const std::vector<Case> cases = {
      {"excluded class", {.wmClass = "NorvaneStudio", .width = 200, .height = 150}},
      {"dock", {.wmClass = "Panel", .width = 200, .height = 150, .type = "dock"}},
      {"tooltip", {.wmClass = "Tip", .width = 200, .height = 150, .type = "tooltip"}},
  };
  std::vector<Rect> ignored;
  for (const Case& c : cases) ignored.push_back(geometry(open(c.options)));
  // Read after the other windows have opened, so that it is the place the window has when the
  // pointer is sent there.
  const Rect n = geometry(normal);

  Observer observer;
  present(observer, PickerConfiguration{.excludedBundleIDs = {"NorvaneStudio"}});
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Going over the normal window first brings up the four bars, one per side. Without that,
    // finding none over the ignored window would prove nothing, as none might have been shown to
    // begin with.
    ASSERT_TRUE(desktop_->movePointer(centerX(n), centerY(n)).ok());
    EXPECT_TRUE(eventually([&] { return outlineBars() == 4; }));
    ASSERT_TRUE(desktop_->movePointer(centerX(ignored[i]), centerY(ignored[i])).ok());
    EXPECT_TRUE(eventually([&] { return outlineBars() == 0; }));
    // A click on an ignored window must neither answer nor end the presentation.
    xdotool({"click", "1"});
  }
  // Leaves time for a wrong answer to arrive before checking that there is none.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(observer.answers().empty());

  // Still the same presentation: this click gives its single answer, which also shows that the
  // earlier clicks did not end it.
  clickAt(centerX(n), centerY(n));
  auto answer = observer.onlyAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->kind, Observer::Answer::Kind::kFilter);
  EXPECT_EQ(answer->filter.window.windowID, normal);
}

TEST_F(X11PickerTest, APointerHeldByAnotherClientFailsTheStart) {
  // Stays open for the whole test, because closing it would release the grab.
  auto holder = Connection::open(desktop_->displayName());
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(grabPointer(**holder), XCB_GRAB_STATUS_SUCCESS);
  Observer observer;
  // Called directly, since the fixture's present() waits for a crosshair that does not appear when
  // the start fails.
  picker_->present({}, &observer);
  auto answer = observer.onlyAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->kind, Observer::Answer::Kind::kFailed);
  EXPECT_EQ(answer->error.domain, kErrorDomain);
  EXPECT_EQ(answer->error.code, kInputGrabbed);
  EXPECT_NE(answer->error.localizedDescription().find("holds the pointer"), std::string::npos)
      << answer->error.localizedDescription();
  // The keyboard taken before the pointer was given back.
  auto c = Connection::open(desktop_->displayName());
  ASSERT_TRUE(c.ok());
  // Another client can take the keyboard only if the picker no longer holds it.
  auto keyboard = reply(**c,
                        xcb_grab_keyboard((*c)->get(), 0, (*c)->root(), XCB_CURRENT_TIME,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                        xcb_grab_keyboard_reply, "GrabKeyboard");
  ASSERT_TRUE(keyboard.ok());
  EXPECT_EQ((*keyboard)->status, XCB_GRAB_STATUS_SUCCESS);
}

TEST_F(X11PickerTest, ASecondPresentationFailsWhileTheFirstGoesOn) {
  const uint32_t id = open({});
  const Rect g = geometry(id);
  Observer first;
  present(first);
  Observer second;
  picker_->present({}, &second);
  auto secondAnswers = second.answers();  // answered before present() returned
  ASSERT_EQ(secondAnswers.size(), 1u);
  EXPECT_EQ(secondAnswers[0].kind, Observer::Answer::Kind::kFailed);
  EXPECT_EQ(secondAnswers[0].error.code, kPickerBusy);
  // The refusal goes to the second observer alone; the first has heard nothing and its picking
  // goes on.
  EXPECT_TRUE(first.answers().empty());

  clickAt(centerX(g), centerY(g));
  auto answer = first.onlyAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->kind, Observer::Answer::Kind::kFilter);
  EXPECT_EQ(answer->filter.window.windowID, id);

  // Once answered, the picker can be shown again.
  Observer third;
  present(third);
  xdotool({"key", "Escape"});
  auto again = third.onlyAnswer();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->kind, Observer::Answer::Kind::kCancel);
}

TEST_F(X11PickerTest, AnUnreachableDisplayFailsTheStart) {
  // A picker of its own, on a display number where no server is expected, so the connection fails
  // while the fixture's desktop stays untouched. The error comes through the observer, like other
  // failed starts.
  X11ContentPicker picker(":4188");
  Observer observer;
  picker.present({}, &observer);
  auto answer = observer.onlyAnswer();
  ASSERT_TRUE(answer.has_value());
  ASSERT_EQ(answer->kind, Observer::Answer::Kind::kFailed);
  EXPECT_EQ(answer->error.code, kCannotOpenDisplay);
}

TEST_F(X11PickerTest, DestroyingThePickerWhilePickingCancelsAndLetsGo) {
  Observer observer;
  present(observer);
  // Destroyed in the middle of picking, with no input sent, so the cancel can only come from the
  // destructor. The observer outlives the picker here.
  picker_.reset();
  auto answers = observer.answers();  // the destructor waited for the answer
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, Observer::Answer::Kind::kCancel);
  EXPECT_TRUE(pointerFree());
}

TEST_F(X11PickerTest, TheObserverMayDestroyThePickerFromItsAnswer) {
  Observer observer;
  // The destructor then runs on the thread that is delivering the answer, inside the picker's own
  // callback. It must not wait there for that same thread to finish, which would be waiting for
  // itself.
  observer.onAnswer = [&] { picker_.reset(); };
  present(observer);
  xdotool({"key", "Escape"});
  // The answer is stored after the hook has returned, so once it is visible the picker is already
  // destroyed and picker_ can be read below.
  ASSERT_TRUE(observer.waitForAnswer());
  EXPECT_EQ(observer.answers().front().kind, Observer::Answer::Kind::kCancel);
  EXPECT_EQ(picker_, nullptr);
}

}  // namespace
}  // namespace norvane::x11
