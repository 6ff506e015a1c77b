// How a stage reads its state file: nothing there is no state, and a file that is there but
// cannot be used is an error naming the node, the file and how to start the node over; it is
// never taken for no state.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/state/saved_watermark.h"
#include "engine/state/state_piece.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

class SavedStateFileRead : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "sorbel_saved_state_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(SavedStateFileRead, NothingThereIsNoState) {
  auto none = read_saved_state_file(root_ / "missing.json", std::string("p"), "inc");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  auto no_path = read_saved_state_file(std::nullopt, std::string("p"), "inc");
  ASSERT_TRUE(no_path);
  EXPECT_FALSE(*no_path);

  std::ofstream(root_ / "ok.json") << R"({"value": "3", "type": "BIGINT"})";
  auto read = read_saved_state_file(root_ / "ok.json", std::string("p"), "inc");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->text, R"({"value": "3", "type": "BIGINT"})");
  EXPECT_EQ((*read)->document.get()["value"], "3");
}

struct DamagedStateCase {
  const char* name;
  std::string bytes;  // empty: a folder stands in the file's place
  const char* reason;
};

class DamagedState : public SavedStateFileRead, public testing::WithParamInterface<DamagedStateCase> {};

TEST_P(DamagedState, StopsNamingTheFileAndTheReset) {
  const fs::path file = root_ / "inc.json";
  if (GetParam().bytes.empty()) fs::create_directory(file);
  else std::ofstream(file, std::ios::binary) << GetParam().bytes;
  auto read = read_saved_watermark(file, std::string("Daily / Sales"), "inc");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), ErrorKind::Config);
  const std::string& message = read.error().message();
  EXPECT_TRUE(message.starts_with("inc: its saved state " + file.string() + " is damaged (" + GetParam().reason))
      << message;
  EXPECT_NE(message.find("). The run stops rather than start inc over and load its rows again; the file is left as "
                         "it is. Repair it, or remove it to start the node over: sorbel-runner backfill clear "
                         "--name 'Daily _ Sales' --node inc"),
            std::string::npos)
      << message;
  if (!GetParam().bytes.empty()) {
    std::ifstream in(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), GetParam().bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedState,
    testing::Values(DamagedStateCase{"cut_short", R"({"value": "3", "ty)", "it is not JSON"},
                    DamagedStateCase{"not_utf8", "{\"value\": \"\xFF\"}", "stream did not contain valid UTF-8"},
                    DamagedStateCase{"not_an_object", "[\"3\"]", "it is not a JSON object"},
                    DamagedStateCase{"value_not_text", R"({"value": 3, "type": "BIGINT"})",
                                     "its \"value\" is missing or not a text"},
                    DamagedStateCase{"type_carries_sql", R"({"value": "1", "type": "BIGINT) OR (1=1"})",
                                     "its \"type\" \"BIGINT) OR (1=1\" is not a DuckDB type"},
                    DamagedStateCase{"empty_file", " ", "it is not JSON"},
                    DamagedStateCase{"a_folder", "", "it is not a file"}),
    [](const auto& i) { return std::string(i.param.name); });

// Which other pipelines keep state for a node of the same id: only other folders, only files of
// that name, in name order; the state folder is looked at no further than the bound.
TEST_F(SavedStateFileRead, StateKeptByOtherPipelinesIsFoundBeside) {
  const fs::path state = root_ / "state";
  const auto touch_state_file = [](const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "{}";
  };
  touch_state_file(state / "q" / "inc.json");  // this pipeline's own folder
  touch_state_file(state / "zeta" / "inc.json");
  touch_state_file(state / "alpha" / "inc.json");
  touch_state_file(state / "other" / "src.json");          // another node's state
  fs::create_directories(state / "folder" / "inc.json");   // not a file
  touch_state_file(state / "stray.json");                  // not a pipeline folder
  const fs::path own = state / "q" / "inc.json";
  EXPECT_EQ(state_kept_by_other_pipelines(own), (std::vector<std::string>{"alpha", "zeta"}));
  const auto warning = state_elsewhere_warning(own, "inc");
  ASSERT_TRUE(warning);
  EXPECT_NE(warning->find("inc: no saved state for this pipeline, so this run started inc from the beginning; "
                          "pipelines alpha, zeta keep state for a node inc (" +
                          (state / "alpha" / "inc.json").string() + "). If this pipeline is a copy of it, copy that "
                          "file to " + own.string() + " to carry its position over"),
            std::string::npos)
      << *warning;
  EXPECT_FALSE(state_elsewhere_warning(state / "q" / "calc.json", "calc"));
  EXPECT_EQ(state_kept_by_other_pipelines(state / "q" / "src.json"), (std::vector<std::string>{"other"}));
  EXPECT_TRUE(state_kept_by_other_pipelines(root_ / "nowhere" / "q" / "inc.json").empty());

  for (int i = 0; i < 1200; ++i) touch_state_file(state / ("copy" + std::to_string(i)) / "inc.json");
  EXPECT_LE(state_kept_by_other_pipelines(own).size(), kMaxStateFoldersScanned);
}

}  // namespace
}  // namespace sorbel
