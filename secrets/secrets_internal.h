#pragma once
// Small helpers the secrets files share.

#include <string>

namespace sorbel::secrets_internal {

// The system's description of an errno value.
std::string errno_text(int err);

// Sixteen random hex digits for a temporary file's name (the process id if the random source
// fails), so that no other process can guess the name and plant a file or link there first.
std::string random_suffix();

}  // namespace sorbel::secrets_internal
