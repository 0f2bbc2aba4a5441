#pragma once

#include <functional>

namespace norvane::speech {

// The answer of the permission service; the values are those the studio's platform uses.
enum class SpeechAuthorizationStatus {
  kNotDetermined = 0,
  kDenied = 1,
  kRestricted = 2,
  kAuthorized = 3,
};

// Asks whether this program may use speech recognition.
class SpeechAuthorizer {
 public:
  virtual ~SpeechAuthorizer() = default;
  // Calls `callback` once with the status, on a thread of the authorizer's choosing (possibly
  // before this returns).
  virtual void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> callback) = 0;
};

// Linux has no permission service for speech: recognition runs locally on the user's own files,
// so the answer is always yes, given at once on the calling thread.
class DeviceSpeechAuthorizer final : public SpeechAuthorizer {
 public:
  void requestAuthorization(std::function<void(SpeechAuthorizationStatus)> callback) override {
    callback(SpeechAuthorizationStatus::kAuthorized);
  }
};

}  // namespace norvane::speech
