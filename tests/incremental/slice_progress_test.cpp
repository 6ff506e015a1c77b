// The backfill commands' progress line for one finished slice.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/incremental/slice_progress.h"

namespace sorbel {
namespace {

// Formats finished-slice events as progress lines and compares the whole text, padding and newline
// included. Each case pairs an event built by slice_report with its line, and together they show
// the precedence: an error comes first, then the backfill that already did the slice, then plain
// ok.
struct SliceLineCase {
  std::string name;
  SliceEvent report;
  std::string line;
};

// The artifact can have fixed values because no expected line shows them.
SliceEvent slice_report(std::string key, std::optional<std::string> error, std::optional<std::string> done_by,
                        bool with_artifact) {
  SliceEvent e;
  e.key = std::move(key);
  e.error = std::move(error);
  e.reusedFrom = std::move(done_by);
  if (with_artifact) {
    SliceArtifact artifact;
    artifact.uri = "/p/2024-01.parquet";
    artifact.bytes = 1024;
    e.artifact = artifact;
  }
  return e;
}

class SliceProgressLine : public testing::TestWithParam<SliceLineCase> {};

TEST_P(SliceProgressLine, Formats) { EXPECT_EQ(slice_progress_line(GetParam().report), GetParam().line); }

// The key is padded to 12 characters and followed by one blank: 2024-01 has 7, so 5 are added,
// while a key of 20 is printed whole and moves the status right. An error that is present but
// empty still means FAILED.
INSTANTIATE_TEST_SUITE_P(
    Cases, SliceProgressLine,
    testing::Values(
        SliceLineCase{"failed_wins_over_done_by", slice_report("2024-01", "timeout", "bf-old", false),
                      "  2024-01      FAILED  timeout\n"},
        SliceLineCase{"ok_even_with_an_artifact", slice_report("2024-01", std::nullopt, std::nullopt, true),
                      "  2024-01      ok\n"},
        SliceLineCase{"done_by_another", slice_report("2024-01", std::nullopt, "bf-old", true),
                      "  2024-01      already done by bf-old\n"},
        SliceLineCase{"key_of_exactly_the_width", slice_report("abcdefghijkl", std::nullopt, std::nullopt, false),
                      "  abcdefghijkl ok\n"},
        SliceLineCase{"longer_key_pushes_the_status", slice_report("abcdefghijklmnopqrst", std::nullopt, std::nullopt, false),
                      "  abcdefghijklmnopqrst ok\n"},
        SliceLineCase{"empty_texts_still_a_full_line", slice_report("", "", std::nullopt, false),
                      "               FAILED  \n"}),
    [](const auto& i) { return i.param.name; });

}  // namespace
}  // namespace sorbel
