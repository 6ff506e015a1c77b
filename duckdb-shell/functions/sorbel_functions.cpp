#include "duckdb-shell/functions/sorbel_functions.h"

#include "duckdb-shell/functions/network/inet_functions.h"
#include "duckdb-shell/functions/text/porter_stem.h"
#include "duckdb-shell/functions/workbook/read_function.h"
#include "duckdb-shell/functions/workbook/write_function.h"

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
