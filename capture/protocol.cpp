#include "capture/protocol.h"

#include <cmath>

#include "capture/event_output.h"
#include "capture/process_exit.h"
#include "platform/core/log.h"

namespace norvane {
namespace {

bool allNumbersFinite(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : value) {
        if (!allNumbersFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

// Which events a newer one of their kind makes worthless to a reader that is behind.
EventOutput::Kind kindOf(const Json& event) {
  auto name = event.find("event");
  if (name != event.end() && name->is_string()) {
    const auto& text = name->get_ref<const std::string&>();
    if (text == "cursor-shape") return EventOutput::Kind::kCursorShape;
    if (text == "camera-preview") return EventOutput::Kind::kCameraPreview;
  }
  return EventOutput::Kind::kKept;
}

}  // namespace

std::optional<std::string> eventLine(const Json& event) {
  if (!allNumbersFinite(event)) return std::nullopt;
  try {
    // Strict UTF-8 handling: an invalid string makes dump() throw, and the event is dropped.
    std::string line = event.dump(-1, ' ', false, Json::error_handler_t::strict);
    line.push_back('\n');
    return line;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

void emit(const Json& event) {
  if (auto line = eventLine(event)) EventOutput::shared().post(std::move(*line), kindOf(event));
}

void fail(const Error& error) {
  NORVANE_LOG(kInfo, "capture") << "fatal error, exit with status 1: " << error.fullDescription();
  exitProcessAfter(1, [&error] {
    // The domain and code as fields of their own too, so that a studio can act on them without
    // reading them out of the diagnostic's text.
    emit(Json{{"event", "error"},
              {"message", error.localizedDescription()},
              {"diagnostic", error.fullDescription()},
              {"domain", error.domain},
              {"code", error.code}});
  });
}

Json rect(const Rect& r) {
  // Width and height as the platform's rectangle functions report them: never negative.
  return Json{
      {"x", r.x}, {"y", r.y}, {"width", std::fabs(r.width)}, {"height", std::fabs(r.height)}};
}

void setEventOutputForTesting(int fd) {
  EventOutput::shared().setFd(fd);
}

void flushEvents() {
  EventOutput::shared().flush();
}

}  // namespace norvane
