/*
 * Wraps the date library's zone lookups and time conversions in a table of plain function
 * pointers, handed out by one exported C function. The handles that the lookup functions return
 * are the library's own zone pointers with their type erased. The other functions cast a handle
 * back and dereference it, so a null from locate_zone must be caught before it reaches them.
 */
#include "tz_bridge.h"

#include <chrono>
#include <exception>

#include <date/tz.h>

namespace sorbel {
namespace {

const date::time_zone* zone_of(TzZone zone) { return static_cast<const date::time_zone*>(zone); }

std::vector<std::pair<std::string, TzZone>> all_zones() {
  std::vector<std::pair<std::string, TzZone>> out;
  const date::tzdb& db = date::get_tzdb();
  out.reserve(db.zones.size());
  for (const date::time_zone& z : db.zones) out.emplace_back(std::string(z.name()), &z);
  return out;
}

TzZone locate_zone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

TzZone current_zone() { return date::current_zone(); }

std::string zone_name(TzZone zone) { return std::string(zone_of(zone)->name()); }

long long to_local(TzZone zone, long long sys) {
  return zone_of(zone)->to_local(date::sys_seconds{std::chrono::seconds{sys}}).time_since_epoch().count();
}

long long offset_at(TzZone zone, long long sys) {
  return zone_of(zone)->get_info(date::sys_seconds{std::chrono::seconds{sys}}).offset.count();
}

TzLocalInfo local_info(TzZone zone, long long local) {
  // When clocks go forward from +3600 to +7200 at 02:00, 02:30 is nonexistent, with first offset
  // 3600 and second 7200.
  const date::local_info info = zone_of(zone)->get_info(date::local_seconds{std::chrono::seconds{local}});
  TzLocalInfo out;
  out.kind = info.result == date::local_info::nonexistent ? TzLocalKind::Nonexistent
             : info.result == date::local_info::ambiguous ? TzLocalKind::Ambiguous
                                                          : TzLocalKind::Unique;
  out.first_offset = info.first.offset.count();
  out.second_offset = info.second.offset.count();
  return out;
}

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_tz() {
  // The initializers are positional and must follow the member order of TzBridge. to_local and
  // offset_at have the same signature, so swapping them would still compile.
  static const sorbel::TzBridge table{&sorbel::all_zones,  &sorbel::locate_zone, &sorbel::current_zone,
                                      &sorbel::zone_name,  &sorbel::to_local,    &sorbel::offset_at,
                                      &sorbel::local_info};
  return &table;
}
