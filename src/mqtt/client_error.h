#pragma once
// Texts for what the MQTT client library reports: why a connection attempt
// failed or a connection was lost, in the words an operator reads in the log.
#include <string>

namespace tarnvale::mqtt {

// The broker's refusal in a CONNACK (return codes 1 to 5 of MQTT 3.1.1).
std::string connackReason(int code);

// A library error code, with the errno it left for system errors
// (refused, reset, unreachable, timed out).
std::string libraryErrorReason(int libraryCode, int savedErrno);

// Decides when a failed connection attempt is worth a warning: the first
// failure, every change of reason, and every 100th failure in a row.
class ConnectFailureReporter {
 public:
  // True when this failure should be logged.
  bool shouldReport(const std::string& reason);
  // A successful connection starts the count again.
  void reset();

 private:
  std::string lastReason_;
  unsigned failuresInARow_ = 0;
};

}  // namespace tarnvale::mqtt
