// What an engine error keeps of a client library's message.

#include <gtest/gtest.h>

#include "engine/error.h"

namespace sorbel {
namespace {

TEST(ErrorText, LibrarySourceLocationsAreDropped) {
  struct Case {
    const char* given;
    const char* kept;
  };
  const Case cases[] = {
      {"nats: no server available for connection (conn.c:2088)", "nats: no server available for connection"},
      {"publish failed (pub.c:92): timeout (conn.c:7)", "publish failed: timeout"},
      {"nats sink: connect: (conn.c:2088): No server available", "nats sink: connect: No server available"},
      // Not a location: kept as written.
      {"read orders (2 rows)", "read orders (2 rows)"},
      {"file (data.csv:12)", "file (data.csv:12)"},
      {"see (a.c:)", "see (a.c:)"},
      {"ends in (x.c:1", "ends in (x.c:1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EngineError::other(c.given).message(), c.kept) << c.given;
    EXPECT_EQ(EngineError::config(c.given).display(), std::string("config: ") + c.kept);
  }
}

}  // namespace
}  // namespace sorbel
