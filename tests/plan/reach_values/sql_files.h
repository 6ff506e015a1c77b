#pragma once
// Fields of single components that hold a value, never a path or an address: "{component}.{key}"
// and what the field holds.

#include <map>
#include <string>

namespace sorbel::reach_values {

inline const std::map<std::string, std::string>& sql_files_fields() {
  static const std::map<std::string, std::string> fields = {
      {"qa.mask.salt", "a text mixed into hashes"},
      {"qa.regex.pattern", "a regular expression"},
      {"xf.audit.batchId", "a value written into rows"},
      {"xf.audit.source", "a value written into rows"},
      {"xf.concat.pattern", "a text put between values"},
      {"xf.dt.format.format", "a format"},
      {"xf.dt.parse.format", "a format"},
      {"xf.dt.tz.timezone", "a time zone's name"},
      {"xf.format.pattern", "a format"},
      {"xf.geo.distance.targetWkt", "a geometry's text"},
      {"xf.geo.intersects.targetWkt", "a geometry's text"},
      {"xf.geo.reproject.sourceCrs", "a coordinate reference system's name"},
      {"xf.geo.reproject.targetCrs", "a coordinate reference system's name"},
      {"xf.geo.setcrs.crs", "a coordinate reference system's name"},
      {"xf.json.path.path", "a JSON path inside a value"},
      {"xf.regex.extract.groupNames", "column names"},
      {"xf.regex.extract.pattern", "a regular expression"},
      {"xf.regex.match.pattern", "a regular expression"},
      {"xf.regex.pattern", "a regular expression"},
      {"xf.split.pattern", "a separator"},
      {"xf.text.match.needle", "a text searched for"},
      {"xf.text.padding.fill", "a padding character"},
      {"xf.text.replace.search", "a text searched for"},
  };
  return fields;
}

}  // namespace sorbel::reach_values
