// DuckDB's error texts as a run reports them: the stack trace of an internal error cut, the
// message kept as DuckDB wrote it.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/exec/duckdb/error_text.h"

namespace sorbel {
namespace {

// Ends without a newline, so the same text serves as the start of the input and, unchanged, as the
// expected result.
constexpr std::string_view kInternal =
    "INTERNAL Error: Attempted to access index 3 within vector of size 3\n"
    "This error signals an assertion failure within DuckDB. This usually occurs due to unexpected conditions or "
    "errors in the program's logic.\n"
    "For more information, see https://duckdb.org/docs/stable/dev/internal_errors";
// A blank line follows the heading at once, so a cut that stopped at the first blank line would
// leave the frames in the message.
constexpr std::string_view kTrace =
    "Stack Trace:\n"
    "\n"
    "/opt/duckdb/libduckdb.so(duckdb::InternalException::InternalException(std::string const&)+0x4f) "
    "[0x7f3a1c2b5e4f]\n"
    "/opt/duckdb/libduckdb.so(+0x1d0c2a1) [0x7f3a1d9e02a1]\n"
    "/lib/x86_64-linux-gnu/libc.so.6(__libc_start_main+0x85) [0x7f3a1b8a2d85]\n";

TEST(DuckdbErrorMessage, CutsTheStackTraceAndKeepsTheMessage) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::string internal(kInternal);
  // The heading counts only when it stands alone on its line, spaces around it allowed; the same
  // words inside a sentence stay. Text after the trace is kept and joined by one newline, as
  // "boom\nThis error" shows. Trailing newlines go, while the blank line and the caret's indent
  // inside the Binder error remain.
  const std::vector<Case> cases = {
      {"trace_last", internal + "\n\n" + std::string(kTrace), internal},
      {"trace_before_the_note",
       "INTERNAL Error: boom\n\n" + std::string(kTrace) + "\nThis error signals an assertion failure within DuckDB.",
       "INTERNAL Error: boom\nThis error signals an assertion failure within DuckDB."},
      {"heading_indented", "INTERNAL Error: boom\n  Stack Trace:  \n/x(+0x1) [0x2]\n", "INTERNAL Error: boom"},
      {"no_trace_stays_whole",
       "Binder Error: Referenced column \"nope\" not found\n\nLINE 1: SELECT nope\n               ^\n",
       "Binder Error: Referenced column \"nope\" not found\n\nLINE 1: SELECT nope\n               ^"},
      {"a_message_that_names_a_trace_is_kept", "Invalid Input Error: the Stack Trace: column is empty",
       "Invalid Input Error: the Stack Trace: column is empty"},
      {"blank", "  \n", ""},
  };
  // One check serves all rows, so the name is what tells which of them failed.
  for (const Case& c : cases) EXPECT_EQ(duckdb_error_message(c.text), c.expected) << c.name;
}

}  // namespace
}  // namespace sorbel
