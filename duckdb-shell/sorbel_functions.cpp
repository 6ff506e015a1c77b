#include "duckdb-shell/sorbel_functions.h"

#include "duckdb-shell/inet_functions.h"
#include "duckdb-shell/porter_stem.h"
#include "duckdb-shell/xlsx_read_function.h"
#include "duckdb-shell/xlsx_write_function.h"

namespace sorbel {

bool register_sorbel_functions(duckdb_connection connection) {
  bool ok = true;
  ok = register_xlsx_read_function(connection) && ok;
  ok = register_xlsx_write_function(connection) && ok;
  ok = register_inet_functions(connection) && ok;
  ok = register_stem_function(connection) && ok;
  return ok;
}

}  // namespace sorbel
