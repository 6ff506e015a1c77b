// Reading the payload of a program file: which files are artifacts, and what a reader that cannot
// read its own program file says. Also where the helpers of an artifact's steps come from.

#include "engine/packaging/artifact_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/base/bridge_module.h"
#include "engine/base/child_environment.h"
#include "engine/base/child_process.h"
#include "engine/packaging/artifact_trailer.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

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

std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

struct PayloadCase {
  std::string_view label;
  std::string file;
  std::optional<std::string> payload;  // nothing: an ordinary program
};

class EmbeddedPayload : public testing::TestWithParam<PayloadCase> {};

TEST_P(EmbeddedPayload, ReadsThePayloadOnlyWhenTheTrailerFits) {
  StartScratch dir;
  const fs::path file = dir.path() / "program";
  std::ofstream(file, std::ios::binary) << GetParam().file;
  auto read = read_embedded_payload(file);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, GetParam().payload);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmbeddedPayload,
    testing::Values(
        PayloadCase{"empty_file", "", std::nullopt},
        PayloadCase{"short_file", "SORBEL01", std::nullopt},
        PayloadCase{"ordinary_program", std::string(100, '\x7f'), std::nullopt},
        PayloadCase{"only_a_trailer", "SORBEL01" + le64(0), std::string()},
        PayloadCase{"length_past_the_file", "x" + std::string("SORBEL01") + le64(2), std::nullopt},
        PayloadCase{"length_wraps", "abc" + std::string("SORBEL01") + le64(~0ull), std::nullopt},
        PayloadCase{"other_magic", "stubPAYSORBEL02" + le64(3), std::nullopt},
        PayloadCase{"artifact", "stubPAY" + std::string("SORBEL01") + le64(3), std::string("PAY")},
        PayloadCase{"whole_file_is_payload", "PAY" + std::string("SORBEL01") + le64(3), std::string("PAY")}),
    [](const auto& i) { return std::string(i.param.label); });

TEST(EmbeddedPayload, AnUnreadableProgramFileIsAnErrorNotAnOrdinaryProgram) {
  StartScratch dir;
  const fs::path missing = dir.path() / "gone";
  auto read = read_embedded_payload(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "open " + missing.string() + ": No such file or directory");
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
  fs::copy_file(program, other);
  set_program_home(dir.path() / "bin/../bin/duckdb", dir.path() / "bin");
  auto run = [](const fs::path& p) {
    ChildSpec spec;
    spec.program = p;
    spec.out = ChildOutput::Capture;
    auto r = run_child(spec, {});
    return r ? r->out : std::string("(failed)");
  };
  EXPECT_EQ(run(program), (dir.path() / "bin").string() + "\n");
  const char* home = std::getenv("HOME");
  EXPECT_EQ(run(other), std::string(home ? home : "") + "\n");
  EXPECT_EQ(std::getenv("HOME") ? std::string(std::getenv("HOME")) : "", home ? std::string(home) : "");
  set_program_home({}, {});
  EXPECT_EQ(run(program), std::string(home ? home : "") + "\n");
}

TEST(ArtifactHelpers, TheBridgeFolderFollowsTheExtraction) {
  const std::string built = bridge_folder();
  set_bridge_folder("/artifact/lib/sorbel");
  EXPECT_EQ(bridge_folder(), "/artifact/lib/sorbel");
  set_bridge_folder({});
  EXPECT_EQ(bridge_folder(), built);
}

}  // namespace
}  // namespace sorbel
