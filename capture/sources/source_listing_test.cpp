/*
 * Feeds made-up windows, displays and devices straight into the event builder and checks the JSON
 * it returns. One test covers filtering, order and naming, the other a failed content request. The
 * coroutine that gathers the data is not run here.
 */
#include "capture/sources/source_listing.h"

#include <gtest/gtest.h>

#include "platform/fakes/fake_screen_capture.h"

namespace norvane {
namespace {

// The layer defaults to 0, the only one that is kept, so a row names it just when it should be
// dropped.
Window window(uint32_t id, double w, double h, std::optional<std::string> title,
              std::optional<RunningApplication> owner, int64_t layer = 0) {
  Window win;
  win.windowID = id;
  win.frame = Rect{10, 20, w, h};
  win.title = std::move(title);
  win.owningApplication = std::move(owner);
  win.windowLayer = layer;
  return win;
}

TEST(SourceListingTest, DisplaysThenKeptWindowsWithTheirNames) {
  ShareableContent c;
  c.displays = {Display{401, Rect{0, 0, 960, 1080}, 960, 1080},
                Display{402, Rect{960, 0, 960, 1080}, 960, 1080}};
  RunningApplication xterm{"XTerm", "XTerm"};
  // Window 1 is one point above both size limits, while 2 and 3 each sit exactly on one and are
  // dropped. Window 4 goes for its layer and 7 for its owner.
  c.windows = {
      window(1, 81, 61, "shell", xterm),
      window(2, 80, 200, "too narrow", xterm),
      window(3, 200, 60, "too low", xterm),
      window(4, 300, 300, "panel", xterm, 3),
      window(5, 300, 300, std::nullopt, std::nullopt),
      window(6, 300, 300, std::string(""), xterm),
      window(7, 300, 300, "studio", RunningApplication{"com.kestrava.studio", "Kestrava"}),
  };
  Json event = sourcesEvent(c, {CaptureDevice{"cam-1", "Cam"}}, {}, "com.kestrava.studio");
  EXPECT_EQ(event["event"], "sources");
  EXPECT_FALSE(event.contains("sourceError"));
  EXPECT_EQ(event["cameras"], Json::parse(R"([{"id":"cam-1","name":"Cam"}])"));
  EXPECT_EQ(event["microphones"], Json::array());
  const Json& s = event["sources"];
  // Two displays plus windows 1, 5 and 6. The size is asserted before the entries are indexed.
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0]["id"], "screen:401");
  EXPECT_EQ(s[0]["displayId"], "401");
  EXPECT_EQ(s[0]["name"], "Display 1 · 960 × 1080");
  EXPECT_EQ(s[1]["name"], "Display 2 · 960 × 1080");
  EXPECT_EQ(s[1]["bounds"], Json::parse(R"({"x":960.0,"y":0.0,"width":960.0,"height":1080.0})"));
  EXPECT_EQ(s[2]["id"], "window:1");
  EXPECT_EQ(s[2]["name"], "XTerm — shell");
  // Window 5 has neither owner nor title and gets both placeholders; window 6 has an empty title,
  // which is not replaced.
  EXPECT_EQ(s[3]["name"], "Window — Untitled");
  EXPECT_EQ(s[4]["name"], "XTerm — ");
}

TEST(SourceListingTest, AFailedContentRequestStillListsDevices) {
  Json event = sourcesEvent(Error("X11", 1, "Cannot open X display \":42\"."), {},
                            {CaptureDevice{"virtual_mic", "Virtual Mic"}}, "com.kestrava.studio");
  // The key is present as an empty array even on failure, so a reader can loop over it without
  // checking for the error first.
  EXPECT_EQ(event["sources"], Json::array());
  EXPECT_EQ(event["sourceError"], "Cannot open X display \":42\".");
  EXPECT_EQ(event["microphones"].size(), 1u);
  EXPECT_EQ(event["cameras"], Json::array());
}

}  // namespace
}  // namespace norvane
