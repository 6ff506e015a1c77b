/*
 * Tests how `${VAULT:name}` references in pipeline properties are replaced by the output of an
 * operator's command, with a small shell script in that role. A typical test sets
 * SORBEL_VAULT_COMMAND, builds nodes from JSON text, runs resolve_vault_refs over them and
 * compares the properties, the returned notes and the script's call log. The log tells a reference
 * that was never tried from one whose command failed. Two tests go below that pass, to the running
 * of a single command and to the splitting of the command line.
 */
#include "engine/context/credentials/vault.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/doc/pipeline_doc.h"
#include "tests/support/delayed_stop.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// A stand-in for the operator's secret store client: prints a secret per name, logging each
// call's arguments so that the tests can count them.
constexpr const char* kScript = R"(#!/bin/sh
echo "$*" >> "$(dirname "$0")/calls.log"
name=""
for a; do
  case "$a" in
    --key=*) name="${a#--key=}" ;;
    -*) ;;
    *) [ -z "$name" ] && name="$a" ;;
  esac
done
case "$name" in
  db) printf '  s3cret  \r\n' ;;
  api) printf 'key-for-api' ;;
  fail) printf 'topsecretvalue'; exit 1 ;;
  slow) printf 'partial'; sleep 10; echo late ;;
  empty) printf '   \n' ;;
  *) printf 'v-%s' "$name" ;;
esac
)";

// The process id in the directory name keeps test processes that run side by side apart. Tests
// within one process reuse the path one after another.
class VaultRefs : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("sorbel_vault_" + std::to_string(::getpid()));
    // A leftover calls.log from an earlier process with the same id would be counted as calls of
    // this test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    script_ = dir_ / "getsecret";
    // The temporary stream closes at the end of this statement, so the script is complete and no
    // longer open for writing when it is executed.
    std::ofstream(script_) << kScript;
    fs::permissions(script_, fs::perms::owner_all);
  }
  // The variable belongs to the whole process, so it has to be unset or the next test would
  // inherit the command.
  void TearDown() override {
    ::unsetenv("SORBEL_VAULT_COMMAND");
    fs::remove_all(dir_);
  }
  // The script's path becomes the first word of a value that is split at blanks, so it must not
  // contain any.
  void set_command(const std::string& rest) {
    ::setenv("SORBEL_VAULT_COMMAND", (script_.string() + " " + rest).c_str(), 1);
  }
  // One line per run, in the order the runs logged themselves. If the script never ran there is no
  // file, the stream fails to open and the result is empty.
  std::vector<std::string> calls() const {
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  static PipelineNode node(std::string id, std::string props) {
    PipelineNode n;
    n.id = std::move(id);
    n.data.properties = Json::parse(props);
    return n;
  }
  // Reads top-level string properties only; a missing key or another type throws. The array
  // element further down is therefore reached by hand.
  static std::string prop(const std::vector<PipelineNode>& nodes, std::size_t i, const char* key) {
    return nodes.at(i).data.properties->get().at(key).get<std::string>();
  }
  fs::path dir_;
  fs::path script_;
};

// No command means the feature is off, which is not a failure: the references stay and no notes
// are returned.
TEST_F(VaultRefs, UnsetOrBlankCommandLeavesReferences) {
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "${VAULT:db}"})")};
  ::unsetenv("SORBEL_VAULT_COMMAND");
  EXPECT_TRUE(resolve_vault_refs(nodes).empty());
  ::setenv("SORBEL_VAULT_COMMAND", " \t ", 1);
  EXPECT_TRUE(resolve_vault_refs(nodes).empty());
  EXPECT_EQ(prop(nodes, 0, "p"), "${VAULT:db}");
}

// For `db` the script prints `  s3cret  \r\n`, which becomes `  s3cret`: trailing blanks and line
// ends go, leading blanks stay. The name itself is trimmed at both ends, so ` db ` and `db` share
// one run, and the log holds two calls for four resolved references.
TEST_F(VaultRefs, RunsTheCommandOncePerNameAndTrimsTheEnd) {
  set_command("--id {name} --format=raw");
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "pw=${VAULT: db }", "q": ["${VAULT:api}"]})"),
                                     node("b", R"({"p": "${VAULT:db}"})"),
                                     node("c", R"({"p": "${VAULT:db}|${vault:db}|${VAULT:}"})")};
  EXPECT_TRUE(resolve_vault_refs(nodes).empty());
  EXPECT_EQ(prop(nodes, 0, "p"), "pw=  s3cret");
  EXPECT_EQ(nodes[0].data.properties->get()["q"][0], "key-for-api");
  EXPECT_EQ(prop(nodes, 1, "p"), "  s3cret");
  // One string can mix outcomes: the first reference is replaced, while the lower-case prefix and
  // the empty name are left as plain text.
  EXPECT_EQ(prop(nodes, 2, "p"), "  s3cret|${vault:db}|${VAULT:}");
  EXPECT_EQ(calls(), (std::vector<std::string>{"--id db --format=raw", "--id api --format=raw"}));
}

TEST_F(VaultRefs, NameIsSubstitutedInsideArguments) {
  set_command("--key={name}");
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "${VAULT:db}"})")};
  resolve_vault_refs(nodes);
  EXPECT_EQ(calls(), std::vector<std::string>{"--key=db"});
}

TEST_F(VaultRefs, FailureNamesTheReferenceButNeverTheOutput) {
  set_command("{name}");
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "${VAULT:fail}"})"),
                                     node("b", R"({"p": "${VAULT:fail}"})"),
                                     node("c", R"({"p": "${VAULT:fail}"})")};
  auto notes = resolve_vault_refs(nodes);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(prop(nodes, i, "p"), "${VAULT:fail}");
  EXPECT_EQ(calls().size(), 3u);  // failures are not cached
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0],
            "vault reference ${VAULT:fail} was not resolved: the vault command exited with code 1");
  // The script prints this value before it exits with 1, so the text was there to be quoted in a
  // note.
  for (const auto& note : notes) EXPECT_EQ(note.find("topsecretvalue"), std::string::npos);
}

// Output that trims to nothing counts as a failure, not as an empty secret.
TEST_F(VaultRefs, BlankOutputAndUnstartableProgramLeaveTheReference) {
  set_command("{name}");
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "${VAULT:empty}"})")};
  auto notes = resolve_vault_refs(nodes);
  EXPECT_EQ(prop(nodes, 0, "p"), "${VAULT:empty}");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("printed nothing"), std::string::npos);

  ::setenv("SORBEL_VAULT_COMMAND", (dir_ / "no-such-program").c_str(), 1);
  // The first pass left the reference in place, so the same nodes can be resolved again with a
  // program that does not exist.
  notes = resolve_vault_refs(nodes);
  EXPECT_EQ(prop(nodes, 0, "p"), "${VAULT:empty}");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("could not be started"), std::string::npos) << notes[0];
}

// The raw literals leave the escapes to the JSON parser, so the names hold a real tab and a real
// U+0085, a control character outside ASCII. Such names are passed over without a note.
TEST_F(VaultRefs, ControlCharactersAndBlankNamesRunNothing) {
  set_command("{name}");
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "${VAULT:a\tb}", "q": "${VAULT:   }",
                                                  "r": "${VAULT:a\u0085b}"})")};
  EXPECT_TRUE(resolve_vault_refs(nodes).empty());
  EXPECT_EQ(prop(nodes, 0, "p"), "${VAULT:a\tb}");
  EXPECT_EQ(prop(nodes, 0, "q"), "${VAULT:   }");
  EXPECT_TRUE(calls().empty());
}

TEST_F(VaultRefs, TimeLimitKillsTheCommand) {
  set_command("{name}");
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "${VAULT:slow}"})")};
  const auto start = std::chrono::steady_clock::now();
  auto notes = resolve_vault_refs(nodes, VaultOptions{std::chrono::milliseconds(300)});
  // The script's sleep holds the output pipe too: only killing the whole group ends the wait
  // before the sleep does.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // The script prints `partial` before it sleeps; output cut off by the limit must not end up in
  // the property.
  EXPECT_EQ(prop(nodes, 0, "p"), "${VAULT:slow}");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0],
            "vault reference ${VAULT:slow} was not resolved: the vault command did not finish "
            "within 300 ms");
}

TEST_F(VaultRefs, StopKillsTheCommandAndStartsNoOther) {
  fs::path hang = testing_util::write_sleeping_stand_in(dir_ / "hang", dir_ / "pid");
  std::atomic<bool> cancel{false};
  VaultOptions options;
  // The options hold only a pointer, so the flag has to outlive them.
  options.cancel = &cancel;
  auto start = std::chrono::steady_clock::now();
  // Declared outside the block so that the result is still there after the DelayedStop has been
  // destroyed at the closing brace.
  Result<VaultFetch> fetched = VaultFetch{};
  {
    testing_util::DelayedStop stop(cancel, dir_ / "pid");
    fetched = run_vault_command({hang.string()}, "db", options);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().kind(), ErrorKind::Cancelled);
  // Killing the child is not enough: until it is waited for, it stays behind as a zombie.
  EXPECT_TRUE(testing_util::process_reaped(testing_util::stand_in_pid(dir_ / "pid")));

  // With the stop set, the pass leaves every reference as written and runs nothing.
  set_command("{name}");
  std::vector<PipelineNode> nodes = {node("a", R"({"p": "${VAULT:db}", "q": "${VAULT:api}"})")};
  EXPECT_TRUE(resolve_vault_refs(nodes, options).empty());
  EXPECT_EQ(prop(nodes, 0, "p"), "${VAULT:db}");
  EXPECT_EQ(prop(nodes, 0, "q"), "${VAULT:api}");
  EXPECT_TRUE(calls().empty());
}

// The ideographic space U+3000, a run of two spaces and a tab each separate words without
// producing empty ones. `{name}` is still unreplaced at this stage.
TEST_F(VaultRefs, CommandWordsSplitAtUnicodeSpace) {
  ::setenv("SORBEL_VAULT_COMMAND", "prog\u3000--a  {name}\t--b", 1);
  EXPECT_EQ(vault_command_words(), (std::vector<std::string>{"prog", "--a", "{name}", "--b"}));
}

}  // namespace
}  // namespace sorbel
