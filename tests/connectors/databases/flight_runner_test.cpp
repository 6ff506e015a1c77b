// src.gizmosql through the real sorbel-runner, into a CSV sink. No GizmoSQL server is packaged for
// this system, so the runner talks to the fake Flight server of flight_fake/, which this test
// process runs on loopback; the runner loads the flight bridge and the Arrow writer helper as it
// would against a real server.

#include <gtest/gtest.h>

#include "tests/connectors/databases/flight_fake/flight_fake.h"
#include "tests/connectors/databases/sql_helpers_test_support.h"
#include "tests/e2e/e2e_support.h"
#include "tests/support/source_sink_pipeline.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeEndpoint;
using testing_support::FakeFlightServer;
using testing_support::FakeQueryAnswer;

// The sink's path is relative, so the file ends up in the scratch directory the runner is started
// with.
std::string gizmo_pipeline(const Json& source_props) {
  return testing_util::source_to_sink_pipeline("src.gizmosql", source_props.dump(), "snk.csv", R"({"path":"out.csv"})");
}

// Two endpoints with a ticket each have to come out as one table, with the rows of a before those
// of b.
TEST(FlightRunner, GizmoSqlSourceIntoCsv) {
  FakeFlightServer server;
  // The answer ignores the query text and leaves total_records at -1, so the count of 7 in the log
  // cannot come from the server's figure.
  server.set_query([](const std::string&) {
    FakeQueryAnswer a;
    for (auto [ticket, file] : {std::pair{"a", "endpoint_a.arrows"}, std::pair{"b", "endpoint_b.arrows"}}) {
      FakeEndpoint e;
      e.ticket = ticket;
      // The messages include the file's schema message, so each DoGet stream starts with a schema
      // of its own.
      e.messages = testing_support::ipc_file_messages(testing_support::flight_fixture(file));
      a.endpoints.push_back(std::move(e));
    }
    return a;
  });
  testing_support::ScratchDir dir;
  // The port is given as a string here and as a number in the next test, so both forms are
  // exercised.
  e2e::write_text(dir.path() / "p.json",
                  gizmo_pipeline({{"host", "127.0.0.1"}, {"port", std::to_string(server.port())}, {"username", "ann"},
                                  {"password", "pw"}, {"query", "SELECT id, name FROM people ORDER BY id"}}));
  auto run = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  // Row 3 shows an empty name field, and the quote in o'hara passes through unchanged.
  EXPECT_EQ(e2e::read_text(dir.path() / "out.csv"), "id,name\n1,ann\n2,bob\n3,\n4,dan\n5,o'hara\n6,eve\n7,fay\n");
  EXPECT_NE(run.out.find("gizmosql: materialized 7 records into src"), std::string::npos) << run.out;
  // One DoGet per endpoint: none skipped, none fetched twice.
  EXPECT_EQ(server.count("DoGet"), 2u);
}

TEST(FlightRunner, RefusedLoginKeepsThePasswordOutOfTheRun) {
  FakeFlightServer server;
  // Status 16 is gRPC's UNAUTHENTICATED.
  server.set_handshake({.fail = testing_support::FakeStatus{16, "invalid credentials"}});
  // Distinctive enough that a match in the output or in a file can only be the password itself.
  const std::string secret = "pw-e2e-gizmo-7741";
  testing_support::ScratchDir dir;
  e2e::write_text(dir.path() / "p.json", gizmo_pipeline({{"host", "127.0.0.1"},
                                                         {"port", server.port()},
                                                         {"username", "ann"},
                                                         {"password", secret},
                                                         {"query", "SELECT 1"}}));
  auto run = e2e::run_runner({"--pipeline", "p.json"}, dir.path());
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_NE((run.out + run.err).find("gizmosql: authentication failed: code: 'The request does not have valid "
                                     "authentication credentials', message: \"invalid credentials\""),
            std::string::npos)
      << run.out << run.err;
  // Both output streams are searched, as an error may be printed to either.
  EXPECT_EQ((run.out + run.err).find(secret), std::string::npos);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    // Only the pipeline file holds the password by design. All other files left in the directory
    // are searched, including kinds added later.
    if (!entry.is_regular_file() || entry.path().filename() == "p.json") continue;
    EXPECT_EQ(e2e::read_text(entry.path()).find(secret), std::string::npos) << entry.path();
  }
}

}  // namespace
}  // namespace sorbel
