/*
 * Builds errors and renders them as text. The full form calls itself on the underlying error, so a
 * chain of causes comes out nested, one inside the next.
 */
#include "platform/core/error.h"

#include <cstring>

namespace norvane {

std::string Error::localizedDescription() const {
  if (description) return *description;
  return "The operation couldn’t be completed. (" + domain + " error " + std::to_string(code) +
         ".)";
}

std::string Error::fullDescription() const {
  std::string text = "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" +
                     localizedDescription() + "\"";
  std::string info;
  if (description) info += "NSLocalizedDescription=" + *description;
  if (underlying) {
    if (!info.empty()) info += ", ";
    info += "NSUnderlyingError=" + underlying->fullDescription();
  }
  // An error with neither a description nor a cause gets no UserInfo part at all.
  if (!info.empty()) text += " UserInfo={" + info + "}";
  return text;
}

Error makeError(std::string domain, int64_t code, std::optional<std::string> description) {
  return Error(std::move(domain), code, std::move(description));
}

Error posixError(const std::string& what, int errnum) {
  char buf[256];
  // The GNU strerror_r may return a pointer to a fixed string and leave buf untouched, so only the
  // returned pointer is used.
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  return Error("NSPOSIXErrorDomain", errnum, what + ": " + msg);
}

}  // namespace norvane
