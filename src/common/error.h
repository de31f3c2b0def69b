#pragma once
// Errors are values on the message path: an operation returns an empty
// MaybeError on success, or an Error whose text is what gets logged. Callers
// that act on a kind of error test its code, never its text.
#include <optional>
#include <string>
#include <utility>

namespace tarnvale {

class Error {
 public:
  explicit Error(std::string text, bool notFound = false) : text_(std::move(text)), notFound_(notFound) {}

  // The database layer's "no row" error.
  static Error NotFound() { return Error("record not found", true); }
  // An error the database server or its client library numbered.
  static Error WithCode(unsigned code, std::string text) {
    Error e(std::move(text));
    e.code_ = code;
    return e;
  }

  const std::string& text() const { return text_; }
  bool isNotFound() const { return notFound_; }
  // The server's or client library's error number; 0 when it gave none.
  unsigned code() const { return code_; }

 private:
  std::string text_;
  bool notFound_;
  unsigned code_ = 0;
};

using MaybeError = std::optional<Error>;

// A value and an error; the value is meaningful only when there is no error.
template <class T>
struct Result {
  T value{};
  MaybeError error;
};

}  // namespace tarnvale
