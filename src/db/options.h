#pragma once
// Connector/C options on a handle, each one checked: an option the library
// refuses fails the connection instead of leaving its default in place.
#include <mysql.h>

#include <initializer_list>
#include <string_view>

#include "common/error.h"

namespace tarnvale::db {

struct Option {
  mysql_option option;
  const void* value;
  std::string_view name;  // for the error
};

// Sets each option in order; the first one refused is the error.
MaybeError setOptions(MYSQL* handle, std::initializer_list<Option> options);

// The authentication plugins a connection without TLS may use: those that
// never send the password as it is. mysql_clear_password and dialog (PAM)
// do, so a server asking for them is refused rather than sent the password
// in the clear; mysql_old_password is broken and left out as well.
inline constexpr const char* kPluginsWithoutClearText =
    "mysql_native_password,client_ed25519,caching_sha2_password,sha256_password,auth_gssapi_client";

}  // namespace tarnvale::db
