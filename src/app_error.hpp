#pragma once
// The application's error: a message and an optional chain of causes.
#include <expected>
#include <memory>
#include <string>

#include <dmxshow/errors.hpp>

namespace vesk {

class AppError {
 public:
  /// An error made from a message alone.
  explicit AppError(std::string message);
  /// A context message wrapped around a cause.
  AppError(std::string message, AppError cause);

  /// The message alone (plain display form).
  const std::string& message() const { return message_; }
  /// The cause this error wraps, or nullptr.
  const AppError* cause() const { return cause_.get(); }
  /// The message followed by every cause, joined by ": " (alternate display form).
  std::string full() const;

  /// An operating-system error as a cause: "No such file or directory (os error 2)".
  static AppError os(int err);
  /// Wraps this error in a context message.
  AppError context(std::string outer) &&;

 private:
  std::string message_;
  // Shared so that errors copy cheaply; a chain is never changed once built.
  std::shared_ptr<const AppError> cause_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

/// The text the system error `err` reads as: strerror followed by " (os error N)".
using dmxshow::os_error_text;

}  // namespace vesk
