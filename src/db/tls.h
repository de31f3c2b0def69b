#pragma once
// TLS towards the database on a Connector/C handle. The server's
// certificate chain and host name are always verified and a server that
// offers no TLS is refused; nothing here can turn that off.
#include <mysql.h>

#include <string>

#include "common/error.h"
#include "common/tls_settings.h"

namespace tarnvale::db {

using TlsSettings = tarnvale::TlsSettings;

// Sets TLS up on a handle before it connects; nothing when disabled. Fails,
// naming the file, when a file cannot be read.
MaybeError applyTls(MYSQL* handle, const TlsSettings& tls);

}  // namespace tarnvale::db
