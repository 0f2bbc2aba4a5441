#include "platform/null_services.h"
#include "platform/services.h"

namespace norvane {

PlatformServices makePlatformServices() {
  PlatformServices services;
  services.screen = std::make_unique<NullScreenCaptureService>();
  services.devices = std::make_unique<NullCaptureDeviceDiscovery>();
  services.writers = std::make_unique<NullMediaWriterFactory>();
  return services;
}

}  // namespace norvane
