// The web editor's start-up: the schedule notice it prints (it runs no schedules), and the
// refusals before anything is bound.

#include <gtest/gtest.h>

#include <string>

#include "console/editor/serve.h"
#include "tests/console/console_workspace_support.h"

namespace sorbel {
namespace {

using testing_support::ConsoleWorkspace;

// Runs two functions of the editor's start-up against a ConsoleWorkspace and compares the text
// they return. The notice depends on what schedules.json holds at that moment, and each put
// replaces the file before it, so the steps must keep their order. The start-up refusals work the
// same way: one options object is changed step by step until the next check answers.
TEST(WebEditorScheduleNotice, WarnsOfEnabledSchedulesAndOfAStoreThatCannotBeRead) {
  ConsoleWorkspace ws;
  EXPECT_EQ(web_schedule_notice(ws.root()),
            "sorbel-runner: note: the editor does not run schedules; `sorbel-runner serve` does\n");

  // Four records, three of them enabled: s2 is off and is not counted. The cron record counts like
  // the interval ones, and s4 counts with its 5 seconds too.
  ws.put("schedules.json", R"([
  {"id": "s1", "pipeline_id": "a", "name": "a", "enabled": true, "kind": {"type": "interval", "seconds": 60}},
  {"id": "s2", "pipeline_id": "b", "name": "b", "enabled": false, "kind": {"type": "interval", "seconds": 60}},
  {"id": "s3", "pipeline_id": "c", "name": "c", "enabled": true, "kind": {"type": "cron", "expr": "0 6 * * *"}},
  {"id": "s4", "pipeline_id": "d", "name": "d", "enabled": true, "kind": {"type": "interval", "seconds": 5}}
])");
  EXPECT_EQ(web_schedule_notice(ws.root()),
            "sorbel-runner: WARNING: 3 enabled schedule(s) in this workspace will NOT run. The editor does not run "
            "the scheduler. Restart with `sorbel-runner serve` to run them on a cron.\n");

  // With no enabled schedule left, the text must equal the one for a workspace without the file.
  ws.put("schedules.json", R"([{"id": "s2", "pipeline_id": "b", "name": "b", "enabled": false,
                                "kind": {"type": "interval", "seconds": 60}}])");
  EXPECT_EQ(web_schedule_notice(ws.root()),
            "sorbel-runner: note: the editor does not run schedules; `sorbel-runner serve` does\n");

  // Cut-off JSON must not pass for an empty store. The middle of the message is the parser's own
  // wording, so just its two ends are compared.
  ws.put("schedules.json", "[{");
  const std::string broken = web_schedule_notice(ws.root());
  EXPECT_TRUE(broken.starts_with("sorbel-runner: WARNING: the schedule store could not be read (Parse schedules.json: "))
      << broken;
  EXPECT_TRUE(broken.ends_with("). Whatever is in it will not run here either; the editor does not run schedules.\n"))
      << broken;
}

// Each step gets past the previous refusal and meets the next: no path, a path that does not
// exist, then a path that is a file.
TEST(WebEditorPrepare, RefusesAMissingFrontEndBeforeTouchingTheWorkspace) {
  ConsoleWorkspace ws;
  WebOptions options;
  options.workspace = ws.root();
  auto none = prepare_web_editor(options);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "web mode needs --dist <frontend dist dir>");

  options.dist = ws.root() / "no-such-dist";
  auto missing = prepare_web_editor(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "--dist " + (ws.root() / "no-such-dist").string() + ": No such file or directory");

  ws.put("index.html", "<html></html>");
  options.dist = ws.root() / "index.html";
  auto file = prepare_web_editor(options);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "--dist " + (ws.root() / "index.html").string() + ": Not a directory");
  // Checked once, after the last call, this covers the three refusals together: none of them may
  // have created the folder.
  EXPECT_FALSE(std::filesystem::exists(ws.root() / ".sorbel"));
}

}  // namespace
}  // namespace sorbel
