#pragma once
#include <string>

namespace platform {

// The per-user data directory: $HOME/Veltra_Data (%USERPROFILE%\Veltra_Data
// on Windows; created when missing, a failure to create it ignored), or the
// folder of the executable when that variable is not set (nothing created).
// No trailing separator.
std::string dataDirectory();
// The rule above as the operator reads it in --help: "$HOME/Veltra_Data".
std::string dataDirectoryRule();

// The folder that holds the running executable, without a trailing separator.
std::string executableDirectory();

} // namespace platform
