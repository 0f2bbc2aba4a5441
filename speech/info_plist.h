#pragma once

#include <string_view>

#ifndef KESTRAVA_STUDIO_BUNDLE_ID
#define KESTRAVA_STUDIO_BUNDLE_ID "com.kestrava.studio"
#endif

namespace norvane::speech {

// The ELF section of norvane-speech that holds its property list: the tool's identity and the
// reason it gives for using speech recognition. Read it with
//   objcopy -O binary --only-section=__info_plist norvane-speech Info.plist
inline constexpr const char* kInfoPlistSection = "__info_plist";

// The bytes of the embedded property list (XML, no terminating NUL).
std::string_view embeddedInfoPlist();

}  // namespace norvane::speech
