#pragma once
// The time-zone bridge: zone rules of the system's tzdata through the date library, loaded by the
// first schedule or time partition that names a zone. A zone is an opaque handle, valid for the
// rest of the process. Times are counts of seconds since 1970-01-01 00:00:00, on the UTC clock
// ("sys") or on the zone's wall clock ("local"). Plain standard types only; no date or engine
// type. The functions throw std::exception (std::runtime_error) where the library does: a zone's
// rules that cannot be read.

#include <string>
#include <utility>
#include <vector>

namespace sorbel {

using TzZone = const void*;

// How a wall-clock time falls in a zone.
enum class TzLocalKind : int { Unique, Nonexistent, Ambiguous };

struct TzLocalInfo {
  TzLocalKind kind = TzLocalKind::Unique;
  long long first_offset = 0;   // seconds east of UTC of the earlier (or only) reading
  long long second_offset = 0;  // of the later one, when ambiguous or nonexistent
};

struct TzBridge {
  // Every zone of the database, by name, in the database's order. Throws when the database
  // cannot be read.
  std::vector<std::pair<std::string, TzZone>> (*zones)();
  // The zone of the name (zone or link) by the library's own lookup; null when it names none or
  // the database cannot be read.
  TzZone (*locate_zone)(const std::string& name);
  // The machine's zone (/etc/localtime); throws when it cannot be told.
  TzZone (*current_zone)();
  std::string (*zone_name)(TzZone zone);
  // The wall-clock time of a UTC instant.
  long long (*to_local)(TzZone zone, long long sys_seconds);
  // The offset in force at a UTC instant.
  long long (*offset_at)(TzZone zone, long long sys_seconds);
  // How a wall-clock time falls: unique, skipped (clocks set forward) or repeated (set back).
  TzLocalInfo (*local_info)(TzZone zone, long long local_seconds);
};

}  // namespace sorbel
