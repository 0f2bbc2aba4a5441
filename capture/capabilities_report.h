#pragma once

// The `capabilities` line of `norvane-capture --capabilities`: what this machine lets the
// program do, for a studio's handshake and for support. Its fields are in
// docs/capabilities.schema.json.

#include <string>

#include "capture/protocol.h"
#include "platform/capabilities.h"

namespace norvane {

Json capabilitiesEvent(const PlatformCapabilities& caps, const std::string& version);

}  // namespace norvane
