#include "speech/info_plist.h"

#include <cstddef>

namespace norvane::speech {
namespace {

constexpr char kText[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>CFBundleIdentifier</key>\n"
    "\t<string>" KESTRAVA_STUDIO_BUNDLE_ID
    ".speech</string>\n"
    "\t<key>CFBundleName</key>\n"
    "\t<string>Kestrava</string>\n"
    "\t<key>NSSpeechRecognitionUsageDescription</key>\n"
    "\t<string>Create captions from your recording using on-device speech recognition.</string>\n"
    "</dict>\n"
    "</plist>\n";

// The section holds the document exactly, without the string literal's NUL, so that the bytes
// objcopy extracts are a well-formed file.
struct PlistBytes {
  char bytes[sizeof kText - 1];
};

constexpr PlistBytes makePlistBytes() {
  PlistBytes plist{};
  for (size_t i = 0; i + 1 < sizeof kText; ++i) plist.bytes[i] = kText[i];
  return plist;
}

// `used` and `retain` keep the section in the image even though nothing but readers of the
// executable file look at it through the symbol.
[[gnu::section("__info_plist"), gnu::used, gnu::retain]] constinit const PlistBytes kInfoPlist =
    makePlistBytes();

}  // namespace

std::string_view embeddedInfoPlist() {
  return {kInfoPlist.bytes, sizeof kInfoPlist.bytes};
}

}  // namespace norvane::speech
