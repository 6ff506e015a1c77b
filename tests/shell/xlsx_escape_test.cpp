// The workbook's own escape of cell text ("_xHHHH_"): what the reader turns back into
// characters, so that a text the writer escaped reads as it was.

#include <gtest/gtest.h>

#include <string>

#include "duckdb-shell/functions/workbook/book.h"

namespace sorbel {
namespace {

TEST(XlsxEscape, ResolvesEscapesAndLeavesTheRest) {
  struct Case {
    std::string written, read;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a_x000D_b", "a\rb"},
      {"ctl_x0001__x001F_", "ctl\x01\x1f"},
      {"_x005F_x0041_", "_x0041_"},               // an escaped underscore keeps the text after it
      {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},     // a surrogate pair is one character
      {"_xD83D_", "_xD83D_"},                     // a lone surrogate stays as written
      {"_x41_ _xZZZZ_ _x0041", "_x41_ _xZZZZ_ _x0041"},  // not escapes
      {"_x00e9_", "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(xlsx_unescape(c.written), c.read) << c.written;
}

}  // namespace
}  // namespace sorbel
