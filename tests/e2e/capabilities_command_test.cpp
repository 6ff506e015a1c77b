// `capabilities` as a user runs it: the table, JSON, Markdown and the refusals.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

TEST(CapabilitiesCommand, TableJsonAndMarkdown) {
  TempDir ws;
  auto sinks = run_runner({"capabilities", "--kind", "sink"}, ws.path());
  EXPECT_EQ(sinks.code, 0) << sinks.err;
  const auto lines = lines_of(sinks.out);
  ASSERT_GT(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "component                  kind       availability  sql   incr  push  rej   write modes");
  for (std::size_t i = 1; i + 2 < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(27, 11), "sink       ") << lines[i];
  EXPECT_NE(sinks.out.find("\nsnk.csv                    sink "), std::string::npos);
  EXPECT_EQ(lines.back(), std::to_string(lines.size() - 3) + " component(s)");

  auto json = run_runner({"capabilities", "--json", "--kind", "source"}, ws.path());
  EXPECT_EQ(json.code, 0);
  EXPECT_TRUE(json.out.starts_with(
      "{\n  \"schemaVersion\": 1,\n  \"command\": \"capabilities\",\n  \"count\": "));
  EXPECT_EQ(json.out.find("\"kind\": \"sink\""), std::string::npos);

  // Markdown wins over JSON and ignores --kind.
  auto md = run_runner({"capabilities", "--json", "--kind", "nothing", "--markdown"}, ws.path());
  EXPECT_EQ(md.code, 0);
  EXPECT_TRUE(md.out.starts_with("# Component capability matrix\n\n"));
  EXPECT_NE(md.out.find("\n## Execution side effects\n"), std::string::npos);

  // A trailing --kind lists everything.
  auto all = run_runner({"capabilities", "--kind"}, ws.path());
  EXPECT_EQ(all.code, 0);
  EXPECT_GT(lines_of(all.out).size(), lines.size());
}

TEST(CapabilitiesCommand, Refusals) {
  TempDir ws;
  auto unknown = run_runner({"capabilities", "--env", "prod"}, ws.path());
  EXPECT_EQ(unknown.code, 2);
  EXPECT_EQ(unknown.err,
            "sorbel-runner capabilities: unknown argument --env. Use --json, --markdown, "
            "--workspace DIR, or --kind source|sink|transform|quality|control|custom.\n");
  auto nothing = run_runner({"capabilities", "--kind", "sinks"}, ws.path());
  EXPECT_EQ(nothing.code, 2);
  EXPECT_EQ(nothing.err, "sorbel-runner capabilities: no components matched\n");
  EXPECT_EQ(nothing.out, "");
}

}  // namespace
}  // namespace sorbel::e2e
