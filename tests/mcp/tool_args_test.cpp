// The argument helpers every tool shares: which values count as given, where a pipeline comes
// from and what it is called, and which DuckDB program is picked.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json/text.h"
#include "mcp/tools/args.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel::mcp {
namespace {

namespace fs = std::filesystem;

// JSON texts are parsed into tool arguments and passed straight to the helpers, with no server
// process in between. The string and boolean readers are checked through tables of values, while
// pipeline loading and the DuckDB lookup work on real files in a temporary folder. Those lookups
// depend on what exists on disk, and the last test also on the process environment, which it puts
// back. This parser dereferences its result unchecked, so it must be given valid JSON.
Json args_of(std::string_view text) { return *parse_json_text(text); }

struct StringArgCase {
  std::string name;
  std::string arguments;
  // No value means the argument counts as absent, which is how an empty string reads; a string of
  // blanks is kept as it is.
  std::optional<std::string> expected;
};

class StringArg : public testing::TestWithParam<StringArgCase> {};

// A value of another type reads as absent instead of being converted or raising an error, and so
// does any key when the arguments are an array.
TEST_P(StringArg, ReadsOnlyNonEmptyStrings) {
  EXPECT_EQ(string_arg(args_of(GetParam().arguments), "k"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringArg,
    testing::Values(StringArgCase{"string", R"({"k":"v"})", "v"},
                    StringArgCase{"blanks_are_present", R"({"k":"  "})", "  "},
                    StringArgCase{"empty_is_absent", R"({"k":""})", std::nullopt},
                    StringArgCase{"missing", R"({"j":"v"})", std::nullopt},
                    StringArgCase{"null", R"({"k":null})", std::nullopt},
                    StringArgCase{"number", R"({"k":5})", std::nullopt},
                    StringArgCase{"object", R"({"k":{"a":1}})", std::nullopt},
                    StringArgCase{"arguments_not_an_object", R"(["k","v"])", std::nullopt}),
    [](const auto& info) { return info.param.name; });

struct BoolArgCase {
  std::string name;
  std::string arguments;
  // Chosen so that a wrong reading shows: the literal rows use the opposite of the literal, and
  // the string "false" and the number 1 get the fallback that converting them would not give.
  bool fallback;
  bool expected;
};

class BoolArg : public testing::TestWithParam<BoolArgCase> {};

TEST_P(BoolArg, ReadsOnlyLiterals) {
  EXPECT_EQ(bool_arg(args_of(GetParam().arguments), "k", GetParam().fallback), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoolArg,
                         testing::Values(BoolArgCase{"false_literal", R"({"k":false})", true, false},
                                         BoolArgCase{"true_literal", R"({"k":true})", false, true},
                                         BoolArgCase{"string_false_gives_default", R"({"k":"false"})", true, true},
                                         BoolArgCase{"one_gives_default", R"({"k":1})", false, false},
                                         BoolArgCase{"null_gives_default", R"({"k":null})", true, true},
                                         BoolArgCase{"missing_gives_default", "{}", false, false}),
                         [](const auto& info) { return info.param.name; });

class PipelineArg : public testing::Test {
 protected:
  e2e::TempDir dir_;
  // Returns the full path as text, since the error messages checked below must contain it exactly.
  std::string file(const std::string& name, const std::string& text) {
    e2e::write_text(dir_.path() / name, text);
    return (dir_.path() / name).string();
  }
};

TEST_F(PipelineArg, InlineObjectWinsOverPathWithoutOpeningIt) {
  Json args = Json::object();
  args["pipeline"] = args_of(R"({"nodes":[]})");
  // This file is never created, so trying to open it would turn the load into an error.
  args["path"] = (dir_.path() / "missing.json").string();
  auto loaded = load_pipeline_arg(args);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->name, "pipeline");
  EXPECT_EQ(json_to_compact(*loaded->document), R"({"nodes":[]})");
  // A missing name falls back to "pipeline", but an empty one is present and is kept as empty.
  args["pipeline"]["name"] = "";
  EXPECT_EQ(load_pipeline_arg(args)->name, "");
}

TEST_F(PipelineArg, FileNamesAndByteOrderMark) {
  auto with_bom = load_pipeline_arg(Json::object({{"path", file("orders.json", "\xEF\xBB\xBF{\"nodes\":[]}")}}));
  ASSERT_TRUE(with_bom) << with_bom.error();
  EXPECT_EQ(with_bom->name, "orders");
  // Only the last extension is removed, so the inner dot stays in the name.
  EXPECT_EQ(load_pipeline_arg(Json::object({{"path", file("daily.orders.json", "{\"nodes\":[]}")}}))->name, "daily.orders");
  // A file's run is named after its stem, as the runner and the console name it, not after
  // the document's display name.
  EXPECT_EQ(load_pipeline_arg(Json::object({{"path", file("n.json", "{\"name\":\"Named\"}")}}))->name, "n");
  // An array is a document too; only the typed conversion refuses it.
  auto array = load_pipeline_arg(Json::object({{"path", file("list.json", "[1]")}}));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->name, "list");
  // Loading stops at valid JSON; the shape of a pipeline is checked in this second step, so a
  // caller needs both.
  auto typed = pipeline_doc_from_arg(*array->document);
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().starts_with("not a valid pipeline: ")) << typed.error();
  EXPECT_TRUE(pipeline_doc_from_arg(args_of(R"({"nodes":[],"edges":[]})")).has_value());
}

TEST_F(PipelineArg, Errors) {
  const std::string missing = (dir_.path() / "nope.json").string();
  EXPECT_EQ(load_pipeline_arg(Json::object({{"path", missing}})).error(),
            "read " + missing + ": No such file or directory");
  // The text is 9 characters long and ends where a value should start, hence column 9 in the
  // message.
  const std::string bad = file("bad.json", "{\"nodes\":");
  EXPECT_EQ(load_pipeline_arg(Json::object({{"path", bad}})).error(),
            "parse " + bad + ": EOF while parsing a value at line 1 column 9");
  // A lone E9 byte is é in Latin-1 but not valid UTF-8. It is reported as a failure to read, not
  // to parse, and just the start of the message is compared.
  const std::string latin1 = file("latin1.json", "{\"name\":\"\xE9\"}");
  EXPECT_TRUE(load_pipeline_arg(Json::object({{"path", latin1}})).error().starts_with("read " + latin1 + ": "));
  // An empty path counts as absent, and a pipeline given as JSON text inside a string is not
  // parsed. Arguments that are null as a whole get the same message.
  for (const char* args : {R"({})", R"({"path":""})", R"({"pipeline":"{\"nodes\":[]}"})", R"({"pipeline":[]})", "null"})
    EXPECT_EQ(load_pipeline_arg(args_of(args)).error(), "provide either 'pipeline' (object) or 'path' (string)") << args;
}

TEST(WorkspacePipelineArgs, BothRequiredWorkspaceFirst) {
  EXPECT_EQ(workspace_pipeline_args(args_of("{}")).error(), "missing 'workspace'");
  // With the name present, the workspace is still the one reported; the next call shows that an
  // empty name counts as missing.
  EXPECT_EQ(workspace_pipeline_args(args_of(R"({"pipelineName":"p"})")).error(), "missing 'workspace'");
  EXPECT_EQ(workspace_pipeline_args(args_of(R"({"workspace":"w","pipelineName":""})")).error(), "missing 'pipelineName'");
  auto pair = workspace_pipeline_args(args_of(R"({"workspace":"w s","pipelineName":"daily"})"));
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->workspace, fs::path("w s"));
  EXPECT_EQ(pair->pipeline_name, "daily");
}

// Each call takes away one more candidate, which shows the order: the given path, the
// environment's, then duckdb in the server's folder. The files are empty, so existing is enough to
// be picked.
TEST(FindDuckdbBin, SkipsCandidatesThatDoNotExist) {
  e2e::TempDir dir;
  const fs::path given = dir.path() / "given-duckdb";
  const fs::path from_env = dir.path() / "env-duckdb";
  const fs::path server_dir = dir.path() / "bin";
  e2e::write_text(given, "");
  e2e::write_text(from_env, "");
  e2e::write_text(server_dir / "duckdb", "");
  const std::string missing = (dir.path() / "missing").string();
  EXPECT_EQ(find_duckdb_bin_from(given.string(), from_env.string(), server_dir), given);
  EXPECT_EQ(find_duckdb_bin_from(missing, from_env.string(), server_dir), from_env);
  EXPECT_EQ(find_duckdb_bin_from(missing, missing, server_dir), server_dir / "duckdb");
  // This folder has no duckdb directly in it, so the bare name comes back without an existence
  // check, as it does when no folder is known.
  EXPECT_EQ(find_duckdb_bin_from(std::nullopt, std::nullopt, dir.path()), fs::path("duckdb"));
  EXPECT_EQ(find_duckdb_bin_from(std::nullopt, std::nullopt, std::nullopt), fs::path("duckdb"));
}

TEST(FindDuckdbBin, APublishedProgramIsFoundLater) {
  e2e::TempDir dir;
  const fs::path program = dir.path() / "my-duckdb";
  e2e::write_text(program, "");
  // Copied into a string because the pointer from getenv may no longer hold the old value once the
  // variable is set.
  std::optional<std::string> before;
  if (const char* v = std::getenv("SORBEL_DUCKDB_BIN")) before = v;
  ASSERT_TRUE(set_duckdb_bin_env(program).has_value());
  EXPECT_EQ(find_duckdb_bin(std::nullopt), program);
  // A given path that doesn't exist falls through to the published program instead of failing.
  EXPECT_EQ(find_duckdb_bin((dir.path() / "missing").string()), program);
  // The environment belongs to the whole test process, so a leftover value would point later tests
  // at a deleted folder. A variable that was unset before is removed, not set to empty.
  if (before) ::setenv("SORBEL_DUCKDB_BIN", before->c_str(), 1);
  else ::unsetenv("SORBEL_DUCKDB_BIN");
}

}  // namespace
}  // namespace sorbel::mcp
