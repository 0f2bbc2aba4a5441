#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace norvane {

// An error value: domain, code, an optional user-facing description and an optional underlying
// error. Errors are returned, never thrown across threads or C callbacks.
struct Error {
  std::string domain;
  int64_t code = 0;
  std::optional<std::string> description;
  std::shared_ptr<const Error> underlying;

  Error() = default;
  Error(std::string errorDomain, int64_t errorCode,
        std::optional<std::string> errorDescription = std::nullopt,
        std::shared_ptr<const Error> underlyingError = nullptr)
      : domain(std::move(errorDomain)),
        code(errorCode),
        description(std::move(errorDescription)),
        underlying(std::move(underlyingError)) {}

  // The text meant for the user: the description, or the generic text for the domain and code,
  // e.g. "The operation couldn’t be completed. (Capture error 5.)".
  std::string localizedDescription() const;
  // Domain, code, description and the underlying error, in the form
  // Error Domain=Capture Code=7 "..." UserInfo={NSLocalizedDescription=...}
  std::string fullDescription() const;
};

Error makeError(std::string domain, int64_t code,
                std::optional<std::string> description = std::nullopt);
// An error from errno with the operation that failed, e.g. ("open /x/y", ENOENT).
Error posixError(const std::string& what, int errnum);

// Either a value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
class Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT: implicit by design
  static Status success() { return Status(); }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace norvane
