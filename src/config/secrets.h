#pragma once
// Passwords kept outside the configuration file: a file named by a
// "passwordFile" key, or a systemd credential
// ($CREDENTIALS_DIRECTORY/{mqtt,db,mail}-password) when the section gives
// neither. Errors name the file, never its content.
#include <optional>
#include <string>

#include "common/error.h"
#include "config/config.h"

namespace tarnvale::config {

// The file's content with one trailing newline ("\n" or "\r\n") removed.
Result<std::string> ReadSecretFile(const std::string& path);

// One section's password: `password` when set, else the content of
// `passwordFile`, else `credentialName` in `credentialsDirectory` when that
// file exists. `section` names the section in errors ("mqtt", "db", "mail").
MaybeError ResolvePassword(const std::string& section, std::string& password, const std::string& passwordFile,
                           const std::optional<std::string>& credentialsDirectory);

// Fills the three passwords of `cfg` from their files.
MaybeError ResolveSecrets(Config& cfg, const std::optional<std::string>& credentialsDirectory);

// $CREDENTIALS_DIRECTORY, when set and not empty.
std::optional<std::string> CredentialsDirectory();

}  // namespace tarnvale::config
