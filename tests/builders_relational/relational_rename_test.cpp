// Rename mapping files: the three formats, the precedence of inline pairs, the errors, and the
// rule that a mapping file is read from inside the workspace only.

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/builders/node_sql.h"
#include "engine/builders/relational/builders.h"
#include "tests/builders_relational/relational_inputs.h"
#include "tests/readers/duckdb_cli_util.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_util::TempDir;

using testing_util::kMain;

class RenameFile : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("SORBEL_WORKSPACE")) saved_ = old;
    setenv("SORBEL_WORKSPACE", ws_.path().c_str(), 1);
  }
  void TearDown() override {
    if (saved_) setenv("SORBEL_WORKSPACE", saved_->c_str(), 1);
    else unsetenv("SORBEL_WORKSPACE");
  }
  void write(const std::string& name, const std::string& text) {
    fs::create_directories((ws_.path() / name).parent_path());
    std::ofstream(ws_.path() / name, std::ios::binary) << text;
  }
  std::expected<std::string, std::string> rename(const std::string& props) {
    return build_node_sql("xf.rename", Json::parse(props), kMain, {}, false);
  }
  std::expected<std::string, std::string> with_file(const std::string& file, const char* renames = "[]") {
    return rename(fmt_props(file, renames));
  }
  static std::string fmt_props(const std::string& file, const char* renames) {
    return std::string(R"({"mappingFile": ")") + file + R"(", "renames": )" + renames + "}";
  }

  TempDir ws_;
  std::optional<std::string> saved_;
};

struct FileCase {
  const char* name;
  const char* file;
  const char* text;
  const char* renames;
  bool ok;
  std::string expected;
};
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class RenameFileCases : public RenameFile, public testing::WithParamInterface<FileCase> {};

TEST_P(RenameFileCases, Reads) {
  const FileCase& c = GetParam();
  write(c.file, c.text);
  auto sql = with_file(c.file, c.renames);
  if (c.ok) {
    ASSERT_TRUE(sql.has_value()) << sql.error();
    EXPECT_EQ(*sql, c.expected);
  } else {
    ASSERT_FALSE(sql.has_value()) << *sql;
    EXPECT_EQ(sql.error(), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, RenameFileCases,
    testing::Values(
        FileCase{"csv_header_any_case", "names.CSV", "OLD,New\r\n\"a\",\"b\"\r\n", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")"},
        FileCase{"csv_blank_first_line", "m.csv", "\nold,new\n", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("old"), "t"."old" AS "new" FROM "t")"},
        FileCase{"csv_extra_commas_and_no_comma", "m.csv", "a,b,c\nnocomma\n", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b,c" FROM "t")"},
        FileCase{"txt_json", "map.txt", R"({"a": "b", "n": 1})", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")"},
        FileCase{"txt_csv", "map.txt", "a,b", "[]", true, R"(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")"},
        FileCase{"json_array_keys", "m.json", R"([{"source": "a", "new": "b"}, {"from": "c", "to": 3}])", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")"},
        FileCase{"json_no_pairs", "map.json", "[1, 2]", "[]", false, "Rename: mapping file 'map.json' yielded no old->new pairs"},
        FileCase{"json_scalar", "map.json", "42", "[]", false,
                 "Rename: JSON mapping must be an object {old:new} or array of {from,to}"},
        FileCase{"json_broken", "map.json", "{", "[]", false,
                 "Rename: JSON mapping must be an object {old:new} or array of {from,to}"},
        FileCase{"yaml_lines", "map.yml", "# comment\na: b\nx:y:z\n\"q\" : \"r\"\nlonely\n", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("a", "x", "q"), "t"."a" AS "b", "t"."x" AS "y:z", "t"."q" AS "r" FROM "t")"},
        FileCase{"bom_dropped", "map.json", "\xEF\xBB\xBF{\"a\": \"b\"}", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")"},
        FileCase{"inline_wins_first_file_pair_wins", "map.csv", "a,c\nx,y\nx,z\n", R"([{"from": "a", "to": "b"}])", true,
                 R"(SELECT "t".* EXCLUDE ("a", "x"), "t"."a" AS "b", "t"."x" AS "y" FROM "t")"},
        FileCase{"csv_all_skipped", "m.csv", "old,new\n", "[]", false, "Rename: mapping file 'm.csv' yielded no old->new pairs"},
        FileCase{"in_subfolder", "maps/m.csv", "a,b", "[]", true,
                 R"(SELECT "t".* EXCLUDE ("a"), "t"."a" AS "b" FROM "t")"}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(RenameFile, UnreadableFileNamesThePath) {
  auto sql = with_file("missing.csv");
  ASSERT_FALSE(sql.has_value());
  EXPECT_TRUE(sql.error().starts_with("Rename: could not read mapping file 'missing.csv': ")) << sql.error();
}

TEST_F(RenameFile, PathsOutsideTheWorkspaceAreRefused) {
  TempDir outside;
  std::ofstream(outside.file("secret.csv")) << "a,b\n";
  for (const std::string& path : {outside.file("secret.csv"), std::string("../") + outside.path().filename().string() + "/secret.csv"}) {
    auto sql = with_file(path);
    ASSERT_FALSE(sql.has_value()) << path;
    EXPECT_EQ(sql.error(), "Rename: mapping file '" + path + "' is outside the workspace");
  }
  // A link inside the workspace that points out of it is refused as well.
  fs::create_symlink(outside.file("secret.csv"), ws_.path() / "link.csv");
  auto sql = with_file("link.csv");
  ASSERT_FALSE(sql.has_value());
  EXPECT_EQ(sql.error(), "Rename: mapping file 'link.csv' is outside the workspace");
  // An absolute path inside the workspace is fine.
  write("in.csv", "a,b");
  EXPECT_TRUE(with_file((ws_.path() / "in.csv").string()).has_value());
}

// The mapping's names go into the compiled SQL that anyone checking the pipeline sees: the
// workspace's protected files are not read as mappings, whatever names them.
TEST_F(RenameFile, ProtectedFilesAreNotReadAsMappings) {
  write(".sorbel/oidc.json", R"({"clientId": "cid", "clientSecret": "idp-secret-77"})");
  write("secrets.env", "a,b\n");
  write("data/in.csv", "a,b\n");
  fs::create_symlink(".sorbel/oidc.json", ws_.path() / "names.json");
  struct Case {
    std::string file, holds;
  };
  for (const Case& c : std::vector<Case>{{".sorbel/oidc.json", "the console's accounts, sign-in or policy settings"},
                                         {"data/../.sorbel/oidc.json", "the console's accounts, sign-in or policy settings"},
                                         {"names.json", "the console's accounts, sign-in or policy settings"},
                                         {"secrets.env", "secret values"}}) {
    auto sql = with_file(c.file);
    ASSERT_FALSE(sql.has_value()) << c.file << ": " << *sql;
    EXPECT_EQ(sql.error(), "Rename: mapping file '" + c.file + "' holds " + c.holds + ", which is not read as a mapping");
  }
}

TEST(RenameReaders, JsonFormsAndObjectEntries) {
  auto pairs = rename_pairs_from_json(Json::parse(R"([{"old": "", "to": "x"}, {"from": "a", "source": "z", "to": "b"}, 4])"));
  ASSERT_TRUE(pairs.has_value());
  EXPECT_EQ(*pairs, (std::vector<RenamePair>{{"", "x"}, {"a", "b"}}));
  EXPECT_FALSE(rename_pairs_from_json(Json::parse("\"a\"")).has_value());
  EXPECT_EQ(string_entries_of_object(Json::parse(R"({"a": "b", "c": null, "d": "e"})")),
            (std::vector<RenamePair>{{"a", "b"}, {"d", "e"}}));
}

}  // namespace
}  // namespace sorbel
