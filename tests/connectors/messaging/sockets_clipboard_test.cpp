// The clipboard source on a private X display (Xvfb), with xclip putting text on the clipboard
// the way a desktop program would.

#include "engine/connectors/messaging/clipboard_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "engine/base/process/child_process.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/private_server_process.h"
#include "tests/support/scoped_env.h"

namespace sorbel::messaging_testing {
namespace {

// The process id an X server's lock file names (the number it holds, spaces around it), or -1.
pid_t lock_holder(const std::string& lock) {
  std::ifstream in(lock);
  long pid = -1;
  if (!(in >> pid)) return -1;
  return static_cast<pid_t>(pid);
}

// An X server of the test's own on a display number nobody uses, stopped by its pid.
class PrivateXDisplay {
 public:
  PrivateXDisplay() {
    for (int n = 90 + static_cast<int>(::getpid() % 400); n < 1000 && display_.empty(); n += 7) {
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") || std::filesystem::exists(socket))
        continue;
      auto server = std::make_unique<testing_peers::ServerProcess>();
      if (!server->start("Xvfb", {":" + std::to_string(n), "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                         scratch_.path() / "xvfb.log", scratch_.path())
               .empty())
        return;
      // The display is this server's once its lock file names it: another test's server that
      // took the same number first would have a socket there too.
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      for (int i = 0; i < 500 && server->running(); ++i) {
        if (std::filesystem::exists(socket) && lock_holder(lock) == server->pid()) {
          display_ = ":" + std::to_string(n);
          server_ = std::move(server);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  const std::string& display() const { return display_; }

 private:
  ScratchDir scratch_;
  std::unique_ptr<testing_peers::ServerProcess> server_;
  std::string display_;
};

// Owns the clipboard with `text` (xclip stays behind to serve it until another owner comes).
void put_on_clipboard(const std::string& text) {
  ChildSpec spec;
  spec.program = "xclip";
  spec.args = {"-selection", "clipboard", "-i"};
  spec.input = ChildInput::Text;
  spec.input_text = text;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto r = run_child(spec, watch);
  ASSERT_TRUE(r && r->succeeded()) << "xclip -i failed"
                                   << (r ? fmt::format(" (end {}, exit {}, signal {}): {}", static_cast<int>(r->end),
                                                       r->exit_code, r->term_signal, r->err)
                                         : std::string(" to start"));
}

TEST(ClipboardSource, ReadsTheDesktopClipboardIntoRows) {
  PrivateXDisplay x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing_util::ScopedEnv display("DISPLAY", x.display());
  testing_util::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  StageRun run;
  const Json settings{{"node_id", "clip"}};

  // Nothing owns the clipboard yet: xclip's own reason is passed on.
  auto nothing = run.call("run_clipboard_source", settings, "clip");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().kind(), ErrorKind::Query);
  EXPECT_TRUE(nothing.error().message().starts_with("clipboard get_text: xclip failed: "))
      << nothing.error().message();

  struct Case {
    std::string_view name;
    std::string text;
    std::string summary, query, rows;
  };
  const Case cases[] = {
      {"array_of_objects", R"([{"a":1},{"a":2}])", "clipboard: materialized 2 row(s) into clip",
       "SELECT a FROM clip ORDER BY a", R"([{"a":1},{"a":2}])"},
      {"array_with_a_number", R"([{"a":1},{"a":2},3])", "clipboard: materialized 1 row(s) into clip",
       "SELECT text, length FROM clip", R"([{"text":"[{\"a\":1},{\"a\":2},3]","length":19}])"},
      {"object", R"({"k":"v"})", "clipboard: materialized 1 row(s) into clip", "SELECT k FROM clip",
       R"([{"k":"v"}])"},
      {"characters_not_bytes", "\xc3\xb1" "and\xc3\xba", "clipboard: materialized 1 row(s) into clip",
       "SELECT text, length FROM clip", "[{\"text\":\"\xc3\xb1" "and\xc3\xba\",\"length\":5}]"},
  };
  for (const Case& c : cases) {
    put_on_clipboard(c.text);
    run.sql("DROP TABLE IF EXISTS clip;");
    auto r = run.call("run_clipboard_source", settings, "clip");
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    EXPECT_EQ(*r, c.summary) << c.name;
    EXPECT_EQ(run.rows(c.query), Json::parse(c.rows)) << c.name;
  }
  put_on_clipboard("[]");
  auto empty = run.call("run_clipboard_source", settings, "clip2");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "clip: query returned 0 records and no schema is declared to type an empty result");
}

TEST(ClipboardSource, ThePipelineRunnerLandsTheClipboardAndWritesItOut) {
  PrivateXDisplay x;
  ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
  testing_util::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  testing_util::ScopedEnv display("DISPLAY", x.display());
  put_on_clipboard(R"([{"sku":"a-1","qty":2},{"sku":"b-7","qty":5}])");
  e2e::TempDir dir;
  e2e::write_text(dir.path() / "p.json", R"({"formatVersion":1,"nodes":[
    {"id":"clip","position":{"x":0,"y":0},"data":{"label":"Clip","componentId":"src.clipboard","properties":{}}},
    {"id":"out","position":{"x":1,"y":0},"data":{"label":"Out","componentId":"snk.csv","properties":{"path":"out.csv"}}}],
   "edges":[{"id":"e1","source":"clip","target":"out"}]})");
  auto r = e2e::run_runner({"p.json"}, dir.path(), {{"SORBEL_WORKSPACE", std::nullopt}});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("clipboard: materialized 2 row(s) into clip"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::read_text(dir.path() / "out.csv"), "sku,qty\na-1,2\nb-7,5\n");
}

TEST(ClipboardSource, NoDisplayOrNoToolIsAClearFailure) {
  StageRun run;
  const Json settings{{"node_id", "clip"}};
  testing_util::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  {
    testing_util::ScopedEnv display("DISPLAY", std::nullopt);
    auto r = run.call("run_clipboard_source", settings, "clip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "clipboard get_text: no display: neither WAYLAND_DISPLAY nor DISPLAY is set, so there is no desktop "
              "clipboard to read (it is read with wl-paste under Wayland and xclip under X)");
  }
  {
    testing_util::ScopedEnv display("DISPLAY", ":999");
    testing_util::ScopedEnv path("PATH", "/nonexistent");
    auto r = run.call("run_clipboard_source", settings, "clip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "clipboard get_text: xclip is not installed; it reads the clipboard under X (package xclip)");
  }
}

}  // namespace
}  // namespace sorbel::messaging_testing
