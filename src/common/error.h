#pragma once
// Errors are values on the message path: an operation returns an empty
// MaybeError on success, or an Error whose text is what gets logged.
#include <optional>
#include <string>
#include <utility>

namespace tarnvale {

class Error {
 public:
  explicit Error(std::string text, bool notFound = false) : text_(std::move(text)), notFound_(notFound) {}

  // The database layer's "no row" error: the only error callers tell apart.
  static Error NotFound() { return Error("record not found", true); }

  const std::string& text() const { return text_; }
  bool isNotFound() const { return notFound_; }

 private:
  std::string text_;
  bool notFound_;
};

using MaybeError = std::optional<Error>;

// A value and an error; the value is meaningful only when there is no error.
template <class T>
struct Result {
  T value{};
  MaybeError error;
};

}  // namespace tarnvale
