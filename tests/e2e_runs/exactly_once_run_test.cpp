// An incremental run into a database or a file, through the real runner, stopped where its sink's
// commit and the save of its mark part ways: killed outright at each step (SORBEL_TEST_KILL_AT),
// and with the workspace on a full disk (a size-limited tmpfs mounted for the test). The next run
// that gets through leaves the sink's rows exact, with no id twice, wherever the sink keeps the
// ids of the batches it committed (SQLite, PostgreSQL); where it keeps none (a DuckDB file), the
// records say the batch may have landed. The killed run's swept record names the nodes it had
// finished.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/layer_run_fixture.h"

namespace sorbel::e2e {
namespace {

using testing_layer::LayerPeer;

enum class OnceSink { Sqlite, Postgres, MariaDb, DuckdbFile };

const char* once_sink_name(OnceSink sink) {
  switch (sink) {
    case OnceSink::Sqlite: return "sqlite";
    case OnceSink::Postgres: return "postgres";
    case OnceSink::MariaDb: return "mariadb";
    case OnceSink::DuckdbFile: return "duckdb_file";
  }
  return "";
}

// in.csv -> inc (xf.incremental on id) -> out (the sink, appending).
std::string once_pipeline(const std::string& sink_component, const std::string& sink_props) {
  return testing_util::source_transform_sink_pipeline({"src.csv", R"({"path": "in.csv"})"}, "inc", "Inc",
                                                      {"xf.incremental", R"({"column": "id"})"},
                                                      {sink_component, sink_props});
}

std::string once_ids_csv(int last) {
  std::string out = "id\n";
  for (int i = 1; i <= last; ++i) out += std::to_string(i) + "\n";
  return out;
}

// The receipts of a workspace, as JSON objects.
std::vector<nlohmann::json> once_receipts(const fs::path& ws) {
  std::vector<nlohmann::json> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ws / "runs" / "receipts", ec))
    if (entry.path().extension() == ".json") out.push_back(nlohmann::json::parse(read_text(entry.path())));
  return out;
}

template <LayerPeer P>
class OnceRunTest : public testing_layer::LayerRunTest<P> {
 protected:
  using Base = testing_layer::LayerRunTest<P>;

  // The servers' sinks write into a database of their own: the batch table they keep there is no
  // table of the other tests of the program, which look for tables left behind.
  static constexpr const char* kOnceDatabase = "once";
  void SetUp() override {
    Base::SetUp();
    if (this->IsSkipped() || this->HasFatalFailure()) return;
    if constexpr (P == LayerPeer::Postgres) {
      if (Base::postgres().scalar("SELECT 1 FROM pg_database WHERE datname = 'once'") != "1")
        this->sql(fmt::format("CREATE DATABASE {}", kOnceDatabase));
    }
    if constexpr (P == LayerPeer::MariaDb) this->sql(fmt::format("CREATE DATABASE IF NOT EXISTS {}", kOnceDatabase));
  }

  // A workspace of its own for each case, its sink's target named by `name`.
  fs::path workspace(const std::string& name) {
    const fs::path ws = this->dir_.path() / name;
    fs::create_directories(ws);
    return ws;
  }

  std::string sink_component(OnceSink sink) const {
    switch (sink) {
      case OnceSink::Sqlite: return "snk.sqlite";
      case OnceSink::Postgres: return "snk.postgres";
      case OnceSink::MariaDb: return "snk.mariadb";
      case OnceSink::DuckdbFile: return "snk.duckdb";
    }
    return "";
  }
  std::string sink_props(OnceSink sink, const std::string& name) const {
    if (sink == OnceSink::Postgres || sink == OnceSink::MariaDb)
      return Base::props(fmt::format(R"("tableName": "{}", "mode": "append")", name), kOnceDatabase);
    const fs::path file = this->dir_.path() / (name + (sink == OnceSink::Sqlite ? ".sqlite" : ".duckdb"));
    return fmt::format(R"({{"database": "{}", "tableName": "t", "mode": "append"}})", file.string());
  }
  // The ids in the sink's table, in order, each as often as it is there.
  std::string sink_ids(OnceSink sink, const std::string& name) {
    if constexpr (P == LayerPeer::Postgres) {
      ProcResult r = run_program(Base::postgres().psql_bin(),
                                 {"-h", "127.0.0.1", "-p", std::to_string(Base::port()), "-U", "postgres", "-d",
                                  kOnceDatabase, "-X", "-A", "-t", "-c",
                                  fmt::format("SELECT string_agg(id::text, ' ' ORDER BY id) FROM {}", name)},
                                 this->dir_.path(), this->env_);
      EXPECT_EQ(r.code, 0) << r.err;
      std::string out = r.out;
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    }
    if constexpr (P == LayerPeer::MariaDb) {
      std::string out =
          this->mariadb(fmt::format("SELECT GROUP_CONCAT(id ORDER BY id SEPARATOR ' ') FROM {}", name), kOnceDatabase);
      while (!out.empty() && out.back() == '\n') out.pop_back();
      return out;
    }
    if (sink == OnceSink::Sqlite) {
      std::string out = this->sqlite3((this->dir_.path() / (name + ".sqlite")).string(),
                                      "SELECT group_concat(id, ' ') FROM (SELECT id FROM t ORDER BY id)");
      out.erase(0, out.find_first_not_of('\''));
      while (!out.empty() && (out.back() == '\n' || out.back() == '\'')) out.pop_back();
      return out;
    }
    ProcResult r = run_program(duckdb_bin(),
                               {":memory:", "-list", "-noheader", "-c",
                                fmt::format("ATTACH '{}' AS o (READ_ONLY); SELECT string_agg(id::VARCHAR, ' ' ORDER BY "
                                            "id) FROM o.t",
                                            (this->dir_.path() / (name + ".duckdb")).string())},
                               this->dir_.path(), this->env_);
    EXPECT_EQ(r.code, 0) << r.err;
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  ProcResult run_in(const fs::path& ws, const EnvChanges& extra = {}) {
    EnvChanges env = this->env_;
    for (const auto& [key, value] : extra) env[key] = value;
    return run_runner({"--pipeline", "p.json"}, ws, env);
  }

  // Run A loads ids 1..3; run B, over ids 1..6, is killed at `point`; run C loads what is left.
  // `landed` says whether B's batch reached the sink before the kill; `told` is what C's record
  // of the sink says of B's batch (nothing when empty), `swept` what B's swept record says.
  void killed_at(OnceSink sink, const std::string& point, bool landed, const std::string& told,
                 const std::string& swept) {
    const std::string name = fmt::format("{}_{}", once_sink_name(sink), point.substr(0, point.find(':')) +
                                                                             point.substr(point.find(':') + 1));
    SCOPED_TRACE(name);
    const fs::path ws = workspace(name);
    write_text(ws / "p.json", once_pipeline(sink_component(sink), sink_props(sink, name)));
    write_text(ws / "in.csv", once_ids_csv(3));
    ProcResult a = run_in(ws);
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    write_text(ws / "in.csv", once_ids_csv(6));
    ProcResult b = run_in(ws, {{"SORBEL_TEST_KILL_AT", point}});
    ASSERT_EQ(b.code, 128 + SIGKILL) << b.out << b.err;
    EXPECT_EQ(sink_ids(sink, name), landed ? "1 2 3 4 5 6" : "1 2 3");

    ProcResult c = run_in(ws);
    ASSERT_EQ(c.code, 0) << c.out << c.err;
    // Exactly once where the sink can tell; where it cannot, the batch went again, and C says so.
    const bool twice = landed && sink == OnceSink::DuckdbFile;
    EXPECT_EQ(sink_ids(sink, name), twice ? "1 2 3 4 4 5 5 6 6" : "1 2 3 4 5 6");
    EXPECT_EQ(read_text(ws / "state" / "p" / "inc.json").find("\"value\": \"6\"") != std::string::npos, true)
        << read_text(ws / "state" / "p" / "inc.json");
    EXPECT_FALSE(fs::exists(ws / "state" / "p" / ".batch.pending"));
    EXPECT_FALSE(fs::exists(ws / "state" / "p" / "inc.json.pending"));

    std::string b_note;
    std::string c_note;
    bool b_has_nodes = false;
    for (const auto& receipt : once_receipts(ws)) {
      const auto& nodes = receipt["nodes"];
      if (receipt["status"] == "interrupted") {
        b_has_nodes = !nodes.empty();
        if (nodes.contains("out")) b_note = nodes["out"].value("note", "");
        if (!swept.empty()) {
          EXPECT_EQ(nodes.value("src", nlohmann::json::object()).value("status", ""), "ok") << nodes.dump();
          EXPECT_EQ(nodes.value("inc", nlohmann::json::object()).value("status", ""), "ok") << nodes.dump();
        }
      } else if (nodes.contains("out") && nodes["out"].value("note", "").find("the batch of run") != std::string::npos) {
        c_note = nodes["out"].value("note", "");
      }
    }
    if (swept.empty()) {
      // Killed before its batch was recorded: its record says what its run log says, nothing of a batch.
      EXPECT_TRUE(b_has_nodes);
      EXPECT_EQ(b_note.find("the batch may have landed"), std::string::npos) << b_note;
    } else {
      EXPECT_NE(b_note.find(swept), std::string::npos) << b_note;
    }
    if (told.empty()) {
      EXPECT_EQ(c_note, "");
    } else {
      EXPECT_NE(c_note.find(told), std::string::npos) << c_note;
    }
  }

  // The workspace on a full disk: every run fails before its sink writes, saying nothing was
  // written, until there is room again; then the rows are exact.
  void full_workspace(OnceSink sink) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting the size-limited tmpfs that stands for a full disk needs root";
    const std::string name = fmt::format("{}_full", once_sink_name(sink));
    const fs::path ws = workspace(name);
    ProcResult mounted = run_program("/bin/mount", {"-t", "tmpfs", "-o", "size=2m", "tmpfs", ws.string()}, this->dir_.path());
    if (mounted.code != 0) GTEST_SKIP() << "cannot mount a size-limited tmpfs here: " << mounted.err;
    struct Unmount {
      fs::path at, from;
      ~Unmount() { run_program("/bin/umount", {at.string()}, from); }
    } unmount{ws, this->dir_.path()};

    write_text(ws / "p.json", once_pipeline(sink_component(sink), sink_props(sink, name)));
    write_text(ws / "in.csv", once_ids_csv(3));
    ProcResult first = run_in(ws);
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    write_text(ws / "in.csv", once_ids_csv(6));
    {
      std::ofstream fill(ws / "fill", std::ios::binary);
      const std::string block(4096, 'x');
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) && fill.flush()) {
      }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      ProcResult r = run_in(ws);
      EXPECT_NE(r.code, 0) << r.out;
      EXPECT_NE(r.out.find("nothing was written: the run could not record the batch before the write"), std::string::npos)
          << r.out;
      EXPECT_EQ(sink_ids(sink, name), "1 2 3");
    }
    fs::remove(ws / "fill");
    ProcResult room = run_in(ws);
    ASSERT_EQ(room.code, 0) << room.out << room.err;
    EXPECT_EQ(sink_ids(sink, name), "1 2 3 4 5 6");
    ProcResult again = run_in(ws);
    ASSERT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(sink_ids(sink, name), "1 2 3 4 5 6");
  }
};

struct OnceKillCase {
  std::string point;
  bool landed;        // the batch reached the sink before the kill
  std::string told;   // what the next run's record of the sink says of it, where it keeps batches
  std::string swept;  // what the killed run's swept record of the sink says
};

// state:1 before the batch is recorded, state:2 after it and before the sink writes, commit:1
// right after the sink's commit, state:3 before the marks are promoted.
const OnceKillCase kOnceKillCases[] = {
    {"state:1", false, "", ""},
    {"state:2", false, "had not landed when that run ended without saving its mark; its rows were delivered again",
     "the batch may have landed"},
    {"commit:1", true, "had landed before that run ended without saving its mark; its mark was saved now, and its rows were not "
     "delivered again",
     "the batch may have landed"},
    {"state:3", true, "had landed before that run ended without saving its mark; its mark was saved now, and its rows were not "
     "delivered again",
     "the batch may have landed"},
};

class OnceRunSqlite : public OnceRunTest<LayerPeer::Sqlite> {};
class OnceRunPostgres : public OnceRunTest<LayerPeer::Postgres> {};
class OnceRunMariaDb : public OnceRunTest<LayerPeer::MariaDb> {};

TEST_F(OnceRunSqlite, AKillAtEachStepLeavesTheRowsExactAndTheRecordsTruthful) {
  for (const OnceKillCase& c : kOnceKillCases) killed_at(OnceSink::Sqlite, c.point, c.landed, c.told, c.swept);
}

TEST_F(OnceRunPostgres, AKillAtEachStepLeavesTheRowsExactAndTheRecordsTruthful) {
  for (const OnceKillCase& c : kOnceKillCases) killed_at(OnceSink::Postgres, c.point, c.landed, c.told, c.swept);
}

// An InnoDB table keeps the batch in the rows' transaction.
TEST_F(OnceRunMariaDb, AKillAtEachStepLeavesTheRowsExactAndTheRecordsTruthful) {
  for (const OnceKillCase& c : kOnceKillCases) killed_at(OnceSink::MariaDb, c.point, c.landed, c.told, c.swept);
}

// A DuckDB file keeps no batches: a batch stopped between the sink and the mark goes again, and
// both records say it may have landed.
TEST_F(OnceRunSqlite, ASinkThatKeepsNoBatchesSaysTheBatchMayHaveLanded) {
  for (const OnceKillCase& c : kOnceKillCases)
    killed_at(OnceSink::DuckdbFile, c.point, c.landed, c.point == "state:1" ? "" : "may have landed",
              c.point == "state:1" ? "" : "the sink keeps no record of the batches it wrote");
}

// A stage after the sink fails every run: the run fails, its mark unsaved, but the batch its
// sink committed is not delivered again by the runs after it.
TEST_F(OnceRunSqlite, ARunThatFailsAfterItsSinkCommittedIsNotDeliveredAgain) {
  const fs::path ws = workspace("fails_after");
  write_text(ws / "p.json", R"({"nodes":[
    {"id":"src","position":{"x":0,"y":0},"data":{"label":"In","componentId":"src.csv","properties":{"path":"in.csv"}}},
    {"id":"inc","position":{"x":1,"y":0},"data":{"label":"Inc","componentId":"xf.incremental","properties":{"column":"id"}}},
    {"id":"out","position":{"x":2,"y":0},"data":{"label":"Out","componentId":"snk.sqlite",
     "properties":)" + sink_props(OnceSink::Sqlite, "fails_after") + R"(}},
    {"id":"after","position":{"x":3,"y":0},"data":{"label":"After","componentId":"code.sql",
     "properties":{"sql":"SELECT * FROM no_such_table"}}}],
    "edges":[{"id":"e1","source":"src","target":"inc"},{"id":"e2","source":"inc","target":"out"},
             {"id":"e3","source":"out","target":"after"}]})");
  for (int last : {3, 3, 6, 6}) {
    SCOPED_TRACE(last);
    write_text(ws / "in.csv", once_ids_csv(last));
    ProcResult r = run_in(ws);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("After (after)"), std::string::npos) << r.out;
    EXPECT_EQ(sink_ids(OnceSink::Sqlite, "fails_after"), last == 3 ? "1 2 3" : "1 2 3 4 5 6");
  }
}

TEST_F(OnceRunSqlite, AFullWorkspaceDeliversNothingUntilThereIsRoom) {
  for (OnceSink sink : {OnceSink::Sqlite, OnceSink::DuckdbFile}) {
    SCOPED_TRACE(once_sink_name(sink));
    full_workspace(sink);
  }
}

TEST_F(OnceRunPostgres, AFullWorkspaceDeliversNothingUntilThereIsRoom) { full_workspace(OnceSink::Postgres); }

}  // namespace
}  // namespace sorbel::e2e
