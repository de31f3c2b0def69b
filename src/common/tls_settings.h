#pragma once
// TLS towards a server (the broker, the database): the object's presence
// turns it on; the server is always verified.
#include <string>

namespace tarnvale {

struct TlsSettings {
  bool enabled = false;
  std::string caFile;    // empty: the system's trust store
  std::string certFile;  // with keyFile: a client certificate
  std::string keyFile;
};

}  // namespace tarnvale
