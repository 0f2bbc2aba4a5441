/*
 * Turns the screen content and the device lists into one `sources` event and emits it. The
 * coroutine gathers the data and waits for the content answer; building the event is a separate
 * function without input or output of its own, so it can be tested with made-up content. Displays
 * come first, then the windows that pass the filter.
 */
#include "capture/sources/source_listing.h"

#include <cstdio>

namespace norvane {
namespace {

Json deviceEntries(const std::vector<CaptureDevice>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(Json{{"id", d.uniqueID}, {"name", d.localizedName}});
  return list;
}

bool recordable(const Window& w, const std::string& studioBundleID) {
  if (w.windowLayer != 0) return false;
  // Written as a negated "greater than" so that a NaN side is rejected as well. The limits
  // themselves are out: 80 wide fails, 81 passes.
  if (!(w.frame.width > 80) || !(w.frame.height > 60)) return false;
  // A window with no known owner is kept, as it cannot be matched to the studio.
  return !w.owningApplication || w.owningApplication->bundleIdentifier != studioBundleID;
}

}  // namespace

Json sourcesEvent(const Result<ShareableContent>& content,
                  const std::vector<CaptureDevice>& cameras,
                  const std::vector<CaptureDevice>& microphones,
                  const std::string& studioBundleID) {
  Json event = {{"event", "sources"},
                {"sources", Json::array()},
                {"cameras", deviceEntries(cameras)},
                {"microphones", deviceEntries(microphones)}};
  // On failure `sources` stays an empty array and the device lists are still delivered, with
  // `sourceError` giving the reason.
  if (!content) {
    event["sourceError"] = content.error().localizedDescription();
    return event;
  }
  // This reference points into `event`, which gains no further keys while it is in use.
  Json& sources = event["sources"];
  // Counts displays in the order they are listed, so the name says "Display 1" whatever the
  // display's id is.
  int number = 0;
  for (const auto& display : content.value().displays) {
    std::string id = std::to_string(display.displayID);
    sources.push_back(
        Json{{"id", "screen:" + id},
             {"name", "Display " + std::to_string(++number) + " · " +
                          std::to_string(display.width) + " × " + std::to_string(display.height)},
             {"displayId", id},
             {"bounds", rect(display.frame)}});
  }
  for (const auto& window : content.value().windows) {
    if (!recordable(window, studioBundleID)) continue;
    std::string owner = window.owningApplication ? window.owningApplication->applicationName
                                                 : std::string("Window");
    // Only an absent title becomes "Untitled"; an empty one is kept and the name then ends after
    // the dash.
    std::string title = window.title ? *window.title : std::string("Untitled");
    sources.push_back(Json{{"id", "window:" + std::to_string(window.windowID)},
                           {"name", owner + " — " + title},
                           {"bounds", rect(window.frame)}});
  }
  return event;
}

// The bundle id is taken by value so that the coroutine holds its own copy across the wait. The
// two services are references and must outlive the task.
Task<void> listSources(ScreenCaptureService& screen, CaptureDeviceDiscovery& devices,
                       std::string studioBundleID) {
  // Gathered before the wait so that there are lists to report if the content request fails.
  auto cameras = devices.devices(MediaType::kVideo);
  auto microphones = devices.devices(MediaType::kAudio);
  Completion<Result<ShareableContent>> answer;
  screen.getShareableContent(
      true, true, [answer](Result<ShareableContent> c) { answer.complete(std::move(c)); });
  Result<ShareableContent> content = co_await answer;
  if (content) {
    // The device lists reported with the content are the ones gathered after it arrived.
    cameras = devices.devices(MediaType::kVideo);
    microphones = devices.devices(MediaType::kAudio);
  }
  if (!content) {
    // The listing still succeeds (the devices are in it), but a person at a terminal, or a log,
    // should not have to look for the failure inside the event.
    std::fprintf(stderr, "norvane-capture: the screens and windows could not be listed: %s\n",
                 content.error().fullDescription().c_str());
  }
  emit(sourcesEvent(content, cameras, microphones, studioBundleID));
}

}  // namespace norvane
