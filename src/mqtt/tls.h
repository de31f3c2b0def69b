#pragma once
// TLS towards the broker on a libmosquitto handle. The broker's certificate
// chain and host name are always verified; nothing here can turn that off.
#include <string>

#include "common/error.h"
#include "common/tls_settings.h"

struct mosquitto;

namespace tarnvale::mqtt {

using TlsSettings = tarnvale::TlsSettings;

// Where the system keeps its trusted authorities (hashed names).
inline constexpr const char* kSystemCaPath = "/etc/ssl/certs";

// Sets TLS up on a new handle, before it connects; nothing when disabled.
// Fails, naming the file, when a file cannot be read or the library refuses it.
MaybeError applyTls(mosquitto* client, const TlsSettings& tls);

// Why the latest TLS handshake driven on this thread failed, as the library
// said it ("certificate verify failed: unable to get local issuer
// certificate", "host name verification failed"); empty when none failed
// since the last call. Each handle's handshake runs on the thread that
// drives its connection.
std::string takeTlsFailure();
// Looks at a line of the library's log for the reason of a failed handshake.
void noteTlsLog(mosquitto* client, int level, const char* text);

}  // namespace tarnvale::mqtt
