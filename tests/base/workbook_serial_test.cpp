#include "engine/base/workbook_serial.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sorbel {
namespace {

// Microseconds since 1899-12-30 of a serial's text: a millisecond instant stays whole whether its
// serial was printed from a double or with more digits; digits that hold microseconds keep them.
TEST(WorkbookSerial, TheWrittenDigitsGiveTheInstant) {
  constexpr std::int64_t day = 86400000000ll;
  struct Case {
    std::string text;
    std::optional<std::int64_t> micros;
  };
  const Case cases[] = {
      // 2029-02-06 19:48:51.844 as openpyxl writes it: half a microsecond below the instant.
      {"47155.82560004629", 47155 * day + 71331844000ll},
      // 2018-05-29 09:45:12.011, a microsecond above as a double would read it.
      {"43249.40638901621", 43249 * day + 35112011000ll},
      // 17 digits of 12:00:00.000001 keep the microsecond.
      {"45292.500000000012", 45292 * day + day / 2 + 1},
      {"45292.5", 45292 * day + day / 2},
      {"1.1574074074074073E-5", 1000000},
      {" 2 ", 2 * day},
      {"-1.5", -day - day / 2},
      {"0", 0},
      {"", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1e", std::nullopt},
      {"abc", std::nullopt},
      {"1e400", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(workbook_serial_offset_micros(c.text), c.micros) << c.text;
}

TEST(WorkbookSerial, TheNineteenHundredDateSystemCountsAPhantomLeapDay) {
  constexpr std::int64_t day = 86400000000ll;
  // 1900-01-01, 1900-02-28, the phantom 29 February, 1900-03-01, 1970-01-01.
  EXPECT_EQ(workbook_serial_epoch_micros("1"), (-25567) * day);
  EXPECT_EQ(workbook_serial_epoch_micros("59"), (-25509) * day);
  EXPECT_EQ(workbook_serial_epoch_micros("60.5"), std::nullopt);
  EXPECT_EQ(workbook_serial_epoch_micros("61"), (-25508) * day);
  EXPECT_EQ(workbook_serial_epoch_micros("25569"), 0);
}

}  // namespace
}  // namespace sorbel
