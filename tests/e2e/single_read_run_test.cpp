// Each query of a run is executed once, counts included, through the real runner: a named
// pipe, whose stream can be read only once, stands for a source whose reads are counted. A
// second execution of the view (for its count, then for the sink) would open it again and wait
// for a writer that never comes, until the run's time limit fails the run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/e2e/e2e_support.h"

namespace sorbel::e2e {
namespace {

using namespace std::chrono_literals;

// Writes `text` into the pipe once, for the first reader that opens it, and closes it. A
// second reader finds no writer and waits until the run's time limit ends it.
class PipeWriter {
 public:
  PipeWriter(fs::path pipe, std::string text) : pipe_(std::move(pipe)), text_(std::move(text)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~PipeWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  void serve() {
    while (!stop_) {
      // Opening for writing without blocking fails until a reader has the pipe open.
      int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      ::fcntl(fd, F_SETFL, 0);
      (void)!::write(fd, text_.data(), text_.size());
      ::close(fd);
      return;
    }
  }

  fs::path pipe_;
  std::string text_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string pipeline(const nlohmann::json& step) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(R"({"nodes":[
    {"id":"in","type":"source","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv",
     "properties":{"path":"in.csv"}}},
    {"id":"step","type":"transform","position":{"x":1,"y":0},"data":{"label":"Step","componentId":"",
     "properties":{}}},
    {"id":"keep","type":"transform","position":{"x":2,"y":0},"data":{"label":"Keep","componentId":"xf.filter",
     "properties":{"predicate":"line <> 'b'"}}},
    {"id":"out","type":"sink","position":{"x":3,"y":0},"data":{"label":"Out","componentId":"snk.csv",
     "properties":{"path":"out.csv"}}}],
    "edges":[{"id":"e1","source":"in","target":"step"},{"id":"e2","source":"step","target":"keep"},
             {"id":"e3","source":"keep","target":"out"}],
    "maxRunSeconds": 15})");
  doc["nodes"][1]["data"]["componentId"] = step["component"];
  doc["nodes"][1]["data"]["properties"] = step["properties"];
  return doc.dump();
}

TEST(SingleRead, AViewIsExecutedOnceForItsCountAndItsReader) {
  TempDir dir;
  write_text(dir.path() / "in.csv", "id\n1\n");
  ASSERT_EQ(::mkfifo((dir.path() / "lines.txt").c_str(), 0600), 0);
  // The SQL step reads the pipe every time its view is executed.
  write_text(dir.path() / "p.json",
             pipeline({{"component", "code.sql"},
                       {"properties",
                        {{"rawSql", true},
                         {"sql", "SELECT unnest(string_split(rtrim(content, chr(10)), chr(10))) AS line "
                                 "FROM read_text('lines.txt')"}}}}));
  PipeWriter writer(dir.path() / "lines.txt", "a\nb\nc\n");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "line\na\nc\n");
  // Nothing of the one pass says how many rows the step gave the filter: it keeps no count
  // rather than be read a second time or copied.
  EXPECT_EQ(node_line(r.out, "step"), "ok (rows not counted)") << r.out;
  EXPECT_EQ(node_line(r.out, "keep"), "ok (2 rows)") << r.out;
  EXPECT_EQ(node_line(r.out, "out"), "ok (2 rows)") << r.out;
}

TEST(SingleRead, ACsvSourceOnANamedPipe) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "in.csv").c_str(), 0600), 0);
  write_text(dir.path() / "p.json",
             pipeline({{"component", "xf.sort"}, {"properties", {{"orderBy", "line"}}}}));
  PipeWriter writer(dir.path() / "in.csv", "line\nd\nb\na\nc\n");
  auto r = run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(read_text(dir.path() / "out.csv"), "line\na\nc\nd\n");
  EXPECT_EQ(node_line(r.out, "in"), "ok (4 rows)") << r.out;
  EXPECT_EQ(node_line(r.out, "step"), "ok (4 rows)") << r.out;
  EXPECT_EQ(node_line(r.out, "keep"), "ok (3 rows)") << r.out;
}

}  // namespace
}  // namespace sorbel::e2e
