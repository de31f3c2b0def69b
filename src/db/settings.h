#pragma once
// Where and as whom the database is opened.
#include <chrono>
#include <memory>
#include <string>

#include "db/cut_off.h"
#include "db/diagnostics.h"
#include "db/tls.h"

namespace tarnvale::db {

struct Settings {
  std::string user;
  std::string password;  // never printed
  std::string host;
  unsigned port = 0;
  std::string database;
  TlsSettings tls;  // off: no TLS
  // A server that stops answering fails the call instead of holding its
  // caller (and the store lock it holds) for ever: a connection attempt, and
  // each wait for the server to take or send data, ends with an error after
  // these. The library counts whole seconds.
  std::chrono::seconds connectTimeout{10};
  std::chrono::seconds readTimeout{30};
  std::chrono::seconds writeTimeout{30};
  // How long a call waits for a pooled connection while every one is lent.
  std::chrono::milliseconds acquireTimeout{10000};
  // Shared by every connection opened with these settings (copies share
  // it); none: connections cannot be cut off.
  std::shared_ptr<CutOff> cutOff;
  Diagnostics diagnostics{};
};

// "user@host:port/database", for diagnostics: it leaves the password out.
std::string describe(const Settings& s);

}  // namespace tarnvale::db
