#pragma once
// Values the local stack exports to server tests.
#include <string>

namespace tarnvale::testing {

// The variable's value; fails the test run when the stack did not set it.
std::string env(const char* name);

// Writes the service's configuration file (/etc/tarnvale.json in the sandbox).
void writeServiceConfig(const std::string& json);
// A configuration pointing at the local stack's accounts at `logLevel`.
std::string stackConfig(int logLevel);

// Fails the test when `output` (a program's standard output or error) holds
// the password of one of the stack's accounts.
void expectNoStackPassword(const std::string& output);

}  // namespace tarnvale::testing
