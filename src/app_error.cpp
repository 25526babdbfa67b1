/*
 * Each error holds its message and a shared, never-changed pointer to the cause it wraps; full()
 * walks that chain outward.
 */
#include "app_error.hpp"

namespace vesk {

AppError::AppError(std::string message) : message_(std::move(message)) {}

AppError::AppError(std::string message, AppError cause)
    : message_(std::move(message)), cause_(std::make_shared<const AppError>(std::move(cause))) {}

std::string AppError::full() const {
  std::string text = message_;
  // Outermost first: "open" wrapped around cause "read" gives "open: read".
  for (const AppError* c = cause(); c != nullptr; c = c->cause()) {
    text += ": ";
    text += c->message_;
  }
  return text;
}

AppError AppError::os(int err) { return AppError(os_error_text(err)); }

AppError AppError::context(std::string outer) && {
  return AppError(std::move(outer), std::move(*this));
}

}  // namespace vesk
