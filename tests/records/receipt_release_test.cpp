// The release a run's receipt names: read from the process's environment folder only when the
// environment's name is one plain folder name and its `active` file holds a release id.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "engine/records/run_receipts.h"
#include "tests/records/run_records_support.h"

namespace sorbel {
namespace {

using namespace run_records_support;

const std::string kReleaseA(64, 'a');
const std::string kReleaseB = std::string(63, '0') + "7";

struct ReleaseCase {
  std::string_view name;
  std::optional<std::string> environment;  // SORBEL_ENVIRONMENT; none: unset
  std::string folder;                      // where the `active` file is written, below the workspace
  std::string active;                      // its text
  std::optional<std::string> release;      // what the receipt names
  std::string warning;                     // a part of the warning on standard error; empty: none
};

class ReceiptRelease : public testing::TestWithParam<ReleaseCase> {
 protected:
  void TearDown() override { ::unsetenv("SORBEL_ENVIRONMENT"); }
  ScratchDir dir_;
};

TEST_P(ReceiptRelease, NamesOnlyACheckedReleaseOfACheckedEnvironment) {
  const ReleaseCase& c = GetParam();
  const fs::path ws = dir_.path();
  fs::create_directories(ws / c.folder);
  write_file(ws / c.folder / "active", c.active);
  if (c.environment)
    ::setenv("SORBEL_ENVIRONMENT", c.environment->c_str(), 1);
  else
    ::unsetenv("SORBEL_ENVIRONMENT");

  testing::internal::CaptureStderr();
  RunReceipt receipt = start_run_record(ws, "run-manual-p-1", "manual", "p", "p.json", "h", std::nullopt);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(receipt.releaseId, c.release);
  auto written = load_run_receipt(ws, "run-manual-p-1");
  ASSERT_TRUE(written && *written);
  EXPECT_EQ((*written)->releaseId, c.release);
  if (c.warning.empty()) {
    EXPECT_EQ(err, "");
  } else {
    EXPECT_NE(err.find(c.warning), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with("; the run's receipt names no release\n")) << err;
  }
  finish_run_record(ws, std::move(receipt), "ok", {});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiptRelease,
    testing::Values(
        ReleaseCase{"default_environment", std::nullopt, ".sorbel/environments/default", kReleaseA + "\n",
                    kReleaseA, ""},
        ReleaseCase{"named_environment", "prod", ".sorbel/environments/prod", kReleaseB, kReleaseB, ""},
        ReleaseCase{"never_activated", "prod", ".sorbel/environments/other", kReleaseA, std::nullopt, ""},
        ReleaseCase{"blank_active_file", "prod", ".sorbel/environments/prod", " \n", std::nullopt, ""},
        // The name would climb out of the environments folder to <workspace>/x/active.
        ReleaseCase{"name_climbs_out", "../../x", "x", kReleaseA, std::nullopt,
                    "SORBEL_ENVIRONMENT: invalid environment name \"../../x\""},
        ReleaseCase{"absolute_name", "/etc", "x", kReleaseA, std::nullopt,
                    "SORBEL_ENVIRONMENT: invalid environment name \"/etc\""},
        ReleaseCase{"not_a_release_id", "prod", ".sorbel/environments/prod", "rel-42\n", std::nullopt,
                    "/.sorbel/environments/prod/active does not hold a release id (64 lower-case "
                    "hexadecimal digits) but \"rel-42\""},
        ReleaseCase{"upper_case_id", "prod", ".sorbel/environments/prod", std::string(64, 'A'),
                    std::nullopt, "does not hold a release id"},
        ReleaseCase{"two_ids", "prod", ".sorbel/environments/prod", kReleaseA + "\n" + kReleaseB,
                    std::nullopt, "does not hold a release id (64 lower-case hexadecimal digits) but 129 "
                                  "bytes of text"},
        ReleaseCase{"larger_than_a_pointer_file", "prod", ".sorbel/environments/prod",
                    std::string(5000, 'a'), std::nullopt, "file is larger than 4096 bytes"}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace sorbel
