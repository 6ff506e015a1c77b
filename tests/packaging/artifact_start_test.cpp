// Reading the payload of a program file: which files are artifacts, and what a reader that cannot
// read its own program file says. Also the home the artifact's DuckDB alone is given.

#include "engine/packaging/artifact_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/base/process/child_environment.h"
#include "engine/base/process/child_process.h"
#include "engine/packaging/artifact_trailer.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// Gives one test a temporary folder and removes it with its contents when the test ends, also when
// a failed ASSERT returns early.
class StartScratch {
 public:
  StartScratch() {
    std::string pattern = (fs::temp_directory_path() / "sorbel-start-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~StartScratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Eight bytes, lowest first, whatever the machine's own byte order: 3 becomes 03 followed by seven
// zero bytes.
std::string trailer_length_bytes(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// An artifact with an empty payload (`""`) and a file that is no artifact (`nullopt`) are
// different answers, so the expected value has to hold both.
struct EmbeddedPayloadCase {
  std::string_view label;
  std::string file;
  std::optional<std::string> payload;  // nothing: an ordinary program
};

class EmbeddedPayload : public testing::TestWithParam<EmbeddedPayloadCase> {};

TEST_P(EmbeddedPayload, ReadsThePayloadOnlyWhenTheTrailerFits) {
  StartScratch dir;
  const fs::path file = dir.path() / "program";
  std::ofstream(file, std::ios::binary) << GetParam().file;
  auto read = read_embedded_payload(file);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, GetParam().payload);
}

// The trailer is 16 bytes: 8 of magic and 8 of length. In `artifact` the file has 4 + 3 + 16 = 23
// bytes, so the payload starts at 23 - 16 - 3 = 4. In `length_past_the_file` one byte precedes the
// trailer and 2 are claimed. In `length_wraps` the largest 64-bit length plus 16 wraps round to
// 15, which looks smaller than the 19-byte file, so a check that adds the two would let it
// through.
INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddedPayload,
    testing::Values(
        EmbeddedPayloadCase{"empty_file", "", std::nullopt},
        EmbeddedPayloadCase{"short_file", "SORBEL01", std::nullopt},
        EmbeddedPayloadCase{"ordinary_program", std::string(100, '\x7f'), std::nullopt},
        EmbeddedPayloadCase{"only_a_trailer", "SORBEL01" + trailer_length_bytes(0), std::string()},
        EmbeddedPayloadCase{"length_past_the_file", "x" + std::string("SORBEL01") + trailer_length_bytes(2), std::nullopt},
        EmbeddedPayloadCase{"length_wraps", "abc" + std::string("SORBEL01") + trailer_length_bytes(~0ull), std::nullopt},
        EmbeddedPayloadCase{"other_magic", "stubPAYSORBEL02" + trailer_length_bytes(3), std::nullopt},
        EmbeddedPayloadCase{"artifact", "stubPAY" + std::string("SORBEL01") + trailer_length_bytes(3), std::string("PAY")},
        EmbeddedPayloadCase{"whole_file_is_payload", "PAY" + std::string("SORBEL01") + trailer_length_bytes(3), std::string("PAY")}),
    [](const auto& i) { return std::string(i.param.label); });

TEST(EmbeddedPayload, AnUnreadableProgramFileIsAnErrorNotAnOrdinaryProgram) {
  StartScratch dir;
  const fs::path missing = dir.path() / "gone";
  auto read = read_embedded_payload(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "open " + missing.string() + ": No such file or directory");
  // Opening a folder may succeed and the read then fail, so either message is accepted.
  auto folder = read_embedded_payload(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().starts_with("read trailer ") || folder.error().starts_with("open ")) << folder.error();
}

TEST(ArtifactHelpers, TheDuckDbProgramAloneGetsItsOwnHome) {
  StartScratch dir;
  const fs::path program = dir.path() / "bin" / "duckdb";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\necho \"$HOME\"\n";
  fs::permissions(program, fs::perms(0755));
  const fs::path other = dir.path() / "other";
  // The copy keeps the execute permission and the script, so the two programs differ in nothing
  // but their path.
  fs::copy_file(program, other);
  const char* own = std::getenv("HOME");
  // Copied into a string, since the pointer from `getenv` need not stay valid once the environment
  // changes. An unset HOME counts as empty, which is also what the script prints.
  const std::string own_home = own ? own : "";
  // Registered under another spelling of the same path.
  set_program_home(dir.path() / "bin/../bin/duckdb", dir.path() / "bin");
  // A program that does not start gives `(failed)`, which no expected home equals, so it shows up
  // as a mismatch.
  auto run = [](const fs::path& p) {
    ChildSpec spec;
    spec.program = p;
    spec.out = ChildOutput::Capture;
    auto r = run_child(spec, {});
    return r ? r->out : std::string("(failed)");
  };
  EXPECT_EQ(run(program), (dir.path() / "bin").string() + "\n");
  EXPECT_EQ(run(other), own_home + "\n");
  const char* after = std::getenv("HOME");
  EXPECT_EQ(after ? std::string(after) : "", own_home) << "the runner's own HOME stays";
  // The registration lasts for the whole process. Clearing it keeps it from reaching other tests,
  // and the next line checks that the program sees the ordinary home again.
  set_program_home({}, {});
  EXPECT_EQ(run(program), own_home + "\n");
}

}  // namespace
}  // namespace sorbel
