#pragma once
// Random version-4 UUIDs, from the kernel's secure random source: the ids of tables, schemas and
// snapshots, the names of data and manifest files, and other ids that must never repeat.

#include <string>

#include "engine/error.h"

namespace sorbel {

// A random version-4 UUID in its 36-character hyphenated lower-case form. Error (Other) when the
// system's random source cannot be read: "could not read the system's random source: {reason}".
Result<std::string> new_uuid_v4();

}  // namespace sorbel
