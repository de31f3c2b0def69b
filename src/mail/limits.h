#pragma once
// Time limits of one send, so that a silent or slow server never holds the
// calling handler for long.
#include <chrono>

namespace tarnvale::mail {

struct SenderLimits {
  // TCP connection, TLS handshake and greeting. libcurl counts EHLO and AUTH
  // into its connect phase too, so they share this limit.
  std::chrono::milliseconds connect{10'000};
  // Each server reply. libcurl 7.88 takes this in whole seconds: rounded up.
  std::chrono::milliseconds reply{30'000};
  // The whole exchange, connection to QUIT.
  std::chrono::milliseconds total{60'000};
};

}  // namespace tarnvale::mail
