// The one containment check: what a request, a sub-pipeline or a mapping file may name.
#include "engine/base/files/workspace_containment.h"

#include <gtest/gtest.h>

#include "tests/exec/exec_test_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

// A scratch folder holding the workspace `ws`, a sibling `ws-old` whose name begins with the
// workspace's, a file beside both, and links inside the workspace pointing in and out.
class WorkspaceContainment : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "ws" / "pipelines");
    fs::create_directories(dir_ / "ws-old");
    write_file(dir_ / "ws" / "pipelines" / "p.json", "{}");
    write_file(dir_ / "ws-old" / "f.json", "{}");
    write_file(dir_ / "other.json", "{}");
    fs::create_symlink(dir_ / "other.json", dir_ / "ws" / "out-link.json");
    fs::create_symlink("pipelines/p.json", dir_ / "ws" / "in-link.json");
    fs::create_symlink(dir_ / "ws", dir_ / "ws-link");
  }
  fs::path ws() const { return dir_ / "ws"; }
  fs::path real(const fs::path& p) const { return fs::canonical(p); }
  ScratchDir dir_;
};

struct ContainmentCase {
  std::string_view name;
  std::string relative;  // "@" stands for the scratch folder
  std::string inside;    // the expected canonical path below the workspace; empty: an error
  std::string error;
};

TEST_F(WorkspaceContainment, DecidesOnTheCanonicalPath) {
  const std::string root = dir_.path().string();
  const std::vector<ContainmentCase> cases = {
      {"workspace_itself_empty", "", ".", ""},
      {"workspace_itself_dot", ".", ".", ""},
      {"plain_file", "pipelines/p.json", "pipelines/p.json", ""},
      {"dotdot_that_reenters", "pipelines/../pipelines/p.json", "pipelines/p.json", ""},
      {"folder", "pipelines/", "pipelines", ""},
      {"link_pointing_inside", "in-link.json", "pipelines/p.json", ""},
      {"absolute_inside", root + "/ws/pipelines/p.json", "pipelines/p.json", ""},
      {"dotdot_to_existing_outside", "pipelines/../../other.json", "", "path escapes workspace"},
      // Outside is outside whether or not a file is there: the answer tells nothing of it.
      {"dotdot_to_missing_outside", "pipelines/../../missing.json", "", "path escapes workspace"},
      {"missing_inside", "pipelines/none.json", "", "not found: pipelines/none.json"},
      {"link_pointing_outside", "out-link.json", "", "path escapes workspace"},
      {"absolute_outside", root + "/other.json", "", "path escapes workspace"},
      {"sibling_sharing_the_prefix", "../ws-old/f.json", "", "path escapes workspace"},
      {"nul_byte", std::string("pipelines/p.json\0x", 18), "",
       std::string("not found: pipelines/p.json\0x", 29)},
  };
  for (const ContainmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolve_inside_workspace(ws(), c.relative);
    if (c.inside.empty()) {
      ASSERT_FALSE(got.has_value()) << got->string();
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().fault, c.error == "path escapes workspace" ? ContainmentFault::Escapes
                                                                        : ContainmentFault::NotFound);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, real(ws() / c.inside));
    }
  }
}

TEST_F(WorkspaceContainment, WorkspaceReachedThroughALinkStillContainsItsFiles) {
  auto got = resolve_inside_workspace(dir_ / "ws-link", "pipelines/p.json");
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, real(ws() / "pipelines" / "p.json"));
  // A missing workspace contains nothing, even a file that exists.
  auto gone = resolve_inside_workspace(dir_ / "gone", (dir_ / "other.json").string());
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().fault, ContainmentFault::Escapes);
}

TEST(PathIsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_is_within("/ws", "/ws"));
  EXPECT_TRUE(path_is_within("/ws", "/ws/a/b"));
  EXPECT_TRUE(path_is_within("/", "/etc"));
  EXPECT_FALSE(path_is_within("/ws", "/ws-old/a"));
  EXPECT_FALSE(path_is_within("/ws/a", "/ws"));
}

}  // namespace
}  // namespace sorbel
