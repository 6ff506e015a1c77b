// The short seeded run of the workbook and spatial writers' round trip: file_roundtrip.py (the
// same script bench/file_roundtrip.sh runs long) writes a table of every type through the real
// runner's snk.excel and snk.spatial, reads the file back with openpyxl or ogrinfo, and
// compares every value and the recorded write count.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

class FileRoundTrip : public testing::TestWithParam<const char*> {};

TEST_P(FileRoundTrip, EveryValueReadsBackAsWritten) {
  const std::string sink = GetParam();
  if (sink == "excel" && run_program("/usr/bin/python3", {"-c", "import openpyxl"}, fs::temp_directory_path()).code != 0)
    GTEST_SKIP() << "python3-openpyxl not installed";
  if (sink != "excel" && !fs::exists("/usr/bin/ogrinfo")) GTEST_SKIP() << "ogrinfo (gdal-bin) not installed";
  TempDir dir;
  ProcResult r = run_program("/usr/bin/python3",
                             {std::string(SORBEL_SOURCE_DIR) + "/tests/e2e/file_roundtrip.py", "--bin", bin_dir().string(),
                              "--work", dir.path().string(), "--sink", sink, "--rows", "150", "--seed", "11",
                              "--long-text", sink == "excel" ? "32767" : "300000"},
                             dir.path());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(" 0 mismatches"), std::string::npos) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Sinks, FileRoundTrip, testing::Values("excel", "GPKG", "GeoJSON", "FlatGeobuf"));

}  // namespace
}  // namespace sorbel::e2e
