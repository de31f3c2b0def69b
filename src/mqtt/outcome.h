#pragma once
// What a handler did with one message. The handler has already written its
// line; the dispatcher counts from the outcome (a message refused or failed
// is a handler error) and never looks at what was logged.
#include <string>
#include <utility>

#include "common/error.h"

namespace tarnvale::mqtt {

class Outcome {
 public:
  enum class Kind { Handled, Refused, Failed };

  // Done as the protocol says, whether or not it called for an answer.
  static Outcome handled() { return Outcome(Kind::Handled, {}); }
  // The message itself was wrong: it does not decode, names another
  // command, an unknown device or a stale boot.
  static Outcome refused(std::string reason) { return Outcome(Kind::Refused, std::move(reason)); }
  // The message was fine and something the handler needed failed: the
  // store, the publication of its answer.
  static Outcome failed(const Error& error) { return Outcome(Kind::Failed, error.text()); }

  Kind kind() const { return kind_; }
  bool isError() const { return kind_ != Kind::Handled; }
  const std::string& reason() const { return reason_; }

 private:
  Outcome(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}
  Kind kind_;
  std::string reason_;
};

}  // namespace tarnvale::mqtt
