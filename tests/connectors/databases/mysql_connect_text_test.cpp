// The MySQL layer's connection text: what the node compiler writes (values quoted with \\ and \'
// escapes when they hold spaces or quotes) reads back as the same settings, and a setting the
// layer does not apply is refused rather than dropped.

#include <gtest/gtest.h>

#include <string>

#include "engine/connectors/databases/mysql/client.h"
#include "engine/readers/source_helpers.h"

namespace sorbel {
namespace {

TEST(MysqlConnectText, ReadsBackWhatTheCompilerWrites) {
  const std::string password = "it's a \\secret";
  auto parsed = parse_my_connect_text(
      "host=127.0.0.1 port=3307 database=" + conninfo_quote("my shop") + " user=app password=" + conninfo_quote(password),
      "mysql");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->host, "127.0.0.1");
  EXPECT_EQ(parsed->port, 3307u);
  EXPECT_EQ(parsed->database, "my shop");
  EXPECT_EQ(parsed->user, "app");
  EXPECT_EQ(parsed->password, password);
}

TEST(MysqlConnectText, RefusesWhatItCannotApplyWithoutShowingTheText) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"host=h password='open-secret", "mysql: the connection settings could not be read"},
      {"host=h port=99999 password=open-secret", "mysql: the connection settings could not be read"},
      {"host=h password=open-secret sslmode=require", "the connection setting 'sslmode' isn't supported"},
      {"host=h =x password=open-secret", "mysql: the connection settings could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_my_connect_text(c.text, "mysql");
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), ErrorKind::Config);
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos) << parsed.error().message();
    EXPECT_EQ(parsed.error().message().find("open-secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace sorbel
