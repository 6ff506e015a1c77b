#pragma once
// Stand-in DuckDB programs written as /bin/sh scripts. The engine ends every script it hands
// DuckDB with a statement that writes a completion marker, and counts no call as done without
// it; a stand-in that plays a successful DuckDB writes that marker as DuckDB would at the end of
// the script.

#include <string>

namespace sorbel::testing_support {

// Shell lines that write every completion marker the script in `script_file` asks for.
inline std::string stand_in_writes_markers(const std::string& script_file) {
  return "sed -n \"s/^COPY (SELECT 1 AS _sorbel_done) TO '\\(.*\\)' (FORMAT 'json', ARRAY false);\\$/\\1/p\" '" +
         script_file + "' | while IFS= read -r marker; do echo '{\"_sorbel_done\":1}' > \"$marker\"; done\n";
}

// Shell lines for a stand-in that reads its script into $sql: they write every completion marker
// the script asks for, then leave in $sql only the caller's part (the marker's lines dropped).
inline std::string stand_in_reads_script_into_sql() {
  return "sql=$(cat)\n"
         "printf '%s\\n' \"$sql\" | sed -n \"s/^COPY (SELECT 1 AS _sorbel_done) TO '\\(.*\\)' (FORMAT 'json', "
         "ARRAY false);\\$/\\1/p\" | while IFS= read -r marker; do echo '{\"_sorbel_done\":1}' > \"$marker\"; done\n"
         "sql=$(printf '%s\\n' \"$sql\" | sed '/^COPY (SELECT 1 AS _sorbel_done) TO /,$d' | sed '$d')\n";
}

}  // namespace sorbel::testing_support
