// The row checkpoint file: torn tails, repeated keys, odd lines, and the file names.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "engine/base/json/hash.h"
#include "engine/state/row_checkpoints.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

std::string whole_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(RowCheckpoints, ATornTailIsSkippedAndTheNextEntryStartsOnItsOwnLine) {
  std::random_device rd;
  const fs::path workspace = fs::temp_directory_path() / ("sorbel_ckpt_" + std::to_string(rd()));
  const fs::path file = workspace / "state" / "Sales_Report_v2" / "checkpoints" / "orders_2024.ndjson";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      << R"({"key":"k","at":"2025-01-01T00:00:00+00:00","output":1})" << "\n"
      << R"({"key":"k","at":"2025-01-02T00:00:00+00:00","output":2,"note":"extra members are fine"})" << "\n"
      << R"({"key":"noat","output":3})" << "\n"
      << R"(["arr","2025-01-03T00:00:00+00:00",{"x":4}])" << "\n"
      << R"({"key":"torn","at":"2025-01-0)";

  auto store = load_row_checkpoints(workspace, "Sales Report.v2", "orders/2024");
  ASSERT_TRUE(store) << store.error().display();
  EXPECT_EQ((*store)->path(), file);
  ASSERT_NE((*store)->lookup("k"), nullptr);
  EXPECT_EQ((*store)->lookup("k")->get(), 2);  // the later line wins
  EXPECT_EQ((*store)->lookup("noat"), nullptr);
  EXPECT_EQ((*store)->lookup("torn"), nullptr);
  ASSERT_NE((*store)->lookup("arr"), nullptr);

  ASSERT_TRUE((*store)->record("new", JsonValue(Json{{"y", 5}})));
  auto entries = read_checkpoint_file(file);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries.back().key, "new");
  EXPECT_TRUE(entries.back().at.ends_with("+00:00")) << entries.back().at;
  const std::string text = whole_file(file);
  EXPECT_NE(text.find("\"at\":\"2025-01-0\n{\"key\":\"new\",\"at\":\""), std::string::npos) << text;
  EXPECT_EQ(sanitize_file_stem("my_table"), "my_table");
  EXPECT_EQ(sanitize_file_stem("caf\xc3\xa9"), "caf_");
  std::error_code ec;
  fs::remove_all(workspace, ec);
}

// A line cut short while the store is open (a disk that filled part-way through a run leaves the
// head of a line) is ended before the next record, which is read back whole.
TEST(RowCheckpoints, ALineCutWhileTheStoreIsOpenDoesNotSwallowTheNextRecord) {
  std::random_device rd;
  const fs::path workspace = fs::temp_directory_path() / ("sorbel_ckpt_cut_" + std::to_string(rd()));
  auto store = load_row_checkpoints(workspace, "p", "rel");
  ASSERT_TRUE(store) << store.error().display();
  ASSERT_TRUE((*store)->record("first", JsonValue(Json(1))));
  std::ofstream((*store)->path(), std::ios::binary | std::ios::app) << R"({"key":"cut","at":"2025)";
  ASSERT_TRUE((*store)->record("second", JsonValue(Json(2))));
  std::vector<std::string> keys;
  for (const CheckpointEntry& e : read_checkpoint_file((*store)->path())) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"first", "second"})) << whole_file((*store)->path());
  std::error_code ec;
  fs::remove_all(workspace, ec);
}

TEST(RowCheckpoints, ALineTornInsideACharacterCostsOnlyThatLine) {
  std::random_device rd;
  const fs::path dir = fs::temp_directory_path() / ("sorbel_ckpt_utf8_" + std::to_string(rd()));
  fs::create_directories(dir);
  const fs::path file = dir / "rows.ndjson";
  // The last line stops between the two bytes of "\xc3\xa9": the entries before it are kept.
  std::ofstream(file, std::ios::binary)
      << R"({"key":"caf\u00e9","at":"2025-01-01T00:00:00+00:00","output":"caf\u00e9"})" << "\n"
      << R"({"key":"b","at":"2025-01-01T00:00:00+00:00","output":2})" << "\n"
      << "{\"key\":\"torn\",\"at\":\"2025-01-01T00:00:00+00:00\",\"output\":\"caf\xc3";
  auto entries = read_checkpoint_file(file);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].output.get(), "caf\xc3\xa9");
  EXPECT_EQ(entries[1].key, "b");
  // A folder or a missing file in the checkpoint's place reads as no entries.
  EXPECT_TRUE(read_checkpoint_file(dir).empty());
  EXPECT_TRUE(read_checkpoint_file(dir / "missing.ndjson").empty());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(RowCheckpointKey, FollowsTheKeyAndFingerprintColumnsAndTheConfiguration) {
  const Json row = Json::parse(R"({"id":1,"text":"a","noise":"x"})");
  const Json noisy = Json::parse(R"({"id":1,"text":"a","noise":"y"})");
  const std::vector<std::string> id{"id"}, text{"text"}, none{};
  // With fingerprint columns, a column outside them does not change the key...
  EXPECT_EQ(row_checkpoint_key(row, id, text, "c"), row_checkpoint_key(noisy, id, text, "c"));
  // ...without them the whole row counts.
  EXPECT_NE(row_checkpoint_key(row, id, none, "c"), row_checkpoint_key(noisy, id, none, "c"));
  EXPECT_NE(row_checkpoint_key(row, id, text, "c"), row_checkpoint_key(row, id, text, "d"));
  // The key is the documented hash, so files written elsewhere stay readable.
  Json doc = Json::object();
  doc["logical"] = nullptr;
  doc["input"] = sha256_hex_of_json(row);
  doc["config"] = "c";
  EXPECT_EQ(row_checkpoint_key(row, none, none, "c"), sha256_hex_of_json(doc));
  doc["logical"] = Json::parse("[1,null]");
  doc["input"] = sha256_hex_of_json(Json::parse(R"(["a"])"));
  EXPECT_EQ(row_checkpoint_key(row, {"id", "missing"}, text, "c"), sha256_hex_of_json(doc));
}

}  // namespace
}  // namespace sorbel
