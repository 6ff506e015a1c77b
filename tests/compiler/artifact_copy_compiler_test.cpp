// The artifact copy step's compiler: the settings it hands the executor and its refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "engine/plan/compilers/files/artifact_copy_compiler.h"
#include "engine/plan/compilers/node_compiler.h"

namespace sorbel {
namespace {

// Connected to "up" unless the caller passes other inputs; an empty map stands for a step with
// nothing attached.
Result<PlanStage> compile_copy(Json props, const NodeInputs& inputs = {{"main", {"up"}}}) {
  PipelineNode n;
  n.id = "c1";
  n.data.label = "Copy";
  n.data.componentId = "xf.artifact.copy";
  n.data.properties = JsonValue(std::move(props));
  return compile_node_stage(n, "xf.artifact.copy", inputs, {}, {}, {});
}

TEST(ArtifactCopyCompiler, SettingsDefaultsAndPartSizes) {
  auto stage = compile_copy({{"destination", " s3://b/out/ "}, {"accessKey", "AK"}, {"secretKey", "SK"},
                             {"endpoint", "http://127.0.0.1:9000/"}, {"headers", {{"X-A", "1"}}}, {"user", ""}});
  ASSERT_TRUE(stage) << stage.error().display();
  ASSERT_TRUE(stage->native);
  EXPECT_EQ(stage->native->kind, "run_artifact_copy");
  EXPECT_EQ(stage->input_relation, "up");
  EXPECT_TRUE(stage->sql.empty());
  // A reference into `stage`, so the stage has to outlive the checks below.
  const Json& s = stage->native->settings.get();
  EXPECT_EQ(s["node_id"], "c1");
  EXPECT_EQ(s["input_relation"], "up");
  EXPECT_EQ(s["destination"], " s3://b/out/ ");  // kept untrimmed
  EXPECT_EQ(s["uri_column"], "uri");
  EXPECT_EQ(s["naming"], "keep");
  EXPECT_EQ(s["if_exists"], "skip");
  // 8 MiB, the size used when partSizeMb is not given.
  EXPECT_EQ(s["part_size_bytes"], 8388608);

  // The remote access survives the trip through the settings.
  const RemoteAccessOptions access = remote_access_from_settings(s["remote"]);
  ASSERT_TRUE(access.s3);
  EXPECT_EQ(access.s3->secret_key, "SK");
  // The endpoint loses its scheme and trailing slash on the way; the http scheme lives on only as
  // `use_tls` being false.
  EXPECT_EQ(access.s3->endpoint, "127.0.0.1:9000");
  EXPECT_FALSE(access.s3->use_tls);
  EXPECT_EQ(access.headers, (std::vector<HttpHeaderPair>{{"X-A", "1"}}));
  EXPECT_FALSE(access.user);  // an empty text counts as absent

  // Whole megabytes are multiplied by 1048576, so 6 gives 6291456. A 3 is raised to 5 MiB, the
  // smallest size S3 takes for any part but the last. Zero, negative numbers, fractions and
  // numbers written as text are not rounded or converted: they all give the default of 8 MiB.
  const std::pair<Json, std::uint64_t> sizes[] = {
      {3, 5242880}, {6, 6291456}, {0, 8388608}, {"16", 8388608}, {2.5, 8388608}, {-1, 8388608}};
  for (const auto& [given, bytes] : sizes) {
    auto sized = compile_copy({{"destination", "/out"}, {"partSizeMb", given}});
    ASSERT_TRUE(sized);
    EXPECT_EQ(sized->native->settings.get()["part_size_bytes"], bytes) << given.dump();
  }
}

TEST(ArtifactCopyCompiler, RefusalsInTheirOrder) {
  // The destination is empty too, so the message shows that the input is checked first.
  auto no_input = compile_copy({{"destination", ""}}, {});
  ASSERT_FALSE(no_input);
  EXPECT_EQ(no_input.error().display(), "config: Copy (c1) is missing its 'main' input");
  // Spaces alone count as no destination, even though the spaces around a real one are kept.
  auto blank = compile_copy({{"destination", "  "}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().display(),
            "config: xf.artifact.copy: destination required - an s3:// prefix or a local directory");
}

}  // namespace
}  // namespace sorbel
