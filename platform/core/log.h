#pragma once

// The programs' log for support, on standard error when NORVANE_LOG is "info" or "debug":
//   norvane-capture[4242] 12.345 info capture: recording starts with its first picture
// Decisions and why (backends, formats, writer settings, drops, errors in context), never what is
// recorded. The message is built only when the level is on; each line is one write, from any
// thread.
//   NORVANE_LOG(kInfo, "capture") << "fps " << fps;

#include <sstream>
#include <string_view>

namespace norvane::log {

enum class Level : int { kOff = 0, kInfo = 1, kDebug = 2 };

// The level NORVANE_LOG asks for, read once ("info", "debug"; unset, empty or anything else is
// off, and anything else is said once on standard error).
Level level();
inline bool enabled(Level wanted) {
  return wanted != Level::kOff && static_cast<int>(wanted) <= static_cast<int>(level());
}

// Writes one line (a line feed is added; line feeds inside become spaces).
void write(Level level, std::string_view area, std::string_view message);

// One line, written when it goes out of scope.
class Line {
 public:
  Line(Level level, std::string_view area) : level_(level), area_(area) {}
  ~Line() { write(level_, area_, text_.str()); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  template <class T>
  Line& operator<<(const T& value) {
    text_ << value;
    return *this;
  }

 private:
  Level level_;
  std::string_view area_;
  std::ostringstream text_;
};

// For tests: the level as if NORVANE_LOG had said it.
void setLevelForTesting(Level level);

}  // namespace norvane::log

#define NORVANE_LOG(level, area)                                \
  if (!::norvane::log::enabled(::norvane::log::Level::level)) { \
  } else                                                        \
    ::norvane::log::Line(::norvane::log::Level::level, area)
