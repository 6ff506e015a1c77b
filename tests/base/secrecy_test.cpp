#include "engine/base/secrecy.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace sorbel {
namespace {

// Every connection string below carries "s3cr3t" (or a part of it) as its credential.
bool shows_the_secret(std::string_view text) {
  for (std::string_view part : {"s3cr3t", "s3", "cr3t"})
    if (text.find(part) != std::string_view::npos) return true;
  return false;
}

struct ConnectionCase {
  std::string_view name, text, masked;
};

// The forms a connection string takes, each masked where its credential stands and nowhere
// else, so that the host and the database still show; masking the masked text again changes
// nothing.
class ConnectionStringMask : public testing::TestWithParam<ConnectionCase> {};

TEST_P(ConnectionStringMask, HidesTheCredentialKeepsThePlace) {
  const auto& c = GetParam();
  EXPECT_TRUE(holds_credential(c.text)) << c.text;
  EXPECT_EQ(mask_credentials(c.text), c.masked);
  EXPECT_FALSE(shows_the_secret(mask_credentials(c.text)));
  EXPECT_EQ(mask_credentials(c.masked), c.masked);
  EXPECT_TRUE(holds_credential_mask(c.masked)) << c.masked;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ConnectionStringMask,
    testing::Values(
        ConnectionCase{"libpq", "host=db port=5432 dbname=lake user=etl password=s3cr3t",
                       "host=db port=5432 dbname=lake user=etl password=***"},
        ConnectionCase{"libpq_quoted", "host=db password='s3 cr3t' dbname=lake", "host=db password=*** dbname=lake"},
        ConnectionCase{"libpq_sslpassword", "host=db sslpassword=s3cr3t sslmode=verify-full",
                       "host=db sslpassword=*** sslmode=verify-full"},
        ConnectionCase{"postgres_prefix_password_first", "postgres:password=s3cr3t host=db dbname=lake",
                       "postgres:password=*** host=db dbname=lake"},
        ConnectionCase{"postgresql_prefix", "postgresql:dbname=lake password=s3cr3t",
                       "postgresql:dbname=lake password=***"},
        ConnectionCase{"ducklake_postgres_chain", "ducklake:postgres:password=s3cr3t dbname=lake",
                       "ducklake:postgres:password=*** dbname=lake"},
        ConnectionCase{"mysql_prefix", "mysql:password=s3cr3t host=db database=lake",
                       "mysql:password=*** host=db database=lake"},
        ConnectionCase{"attach_quoted_password_first", "ATTACH 'password=s3cr3t host=db' AS pg (TYPE postgres)",
                       "ATTACH 'password=*** host=db' AS pg (TYPE postgres)"},
        ConnectionCase{"attach_quoted_password_last", "ATTACH 'ducklake:postgres:host=db password=s3cr3t' AS lake",
                       "ATTACH 'ducklake:postgres:host=db password=***' AS lake"},
        ConnectionCase{"uri_user_information", "postgresql://etl:s3cr3t@db:5432/lake?sslmode=require",
                       "postgresql://***@db:5432/lake?sslmode=require"},
        ConnectionCase{"uri_query_password", "postgresql://db/lake?user=etl&password=s3cr3t",
                       "postgresql://db/lake?user=etl&password=***"},
        ConnectionCase{"jdbc_settings", "jdbc:postgresql://db:5432/lake;user=etl;password=s3cr3t",
                       "jdbc:postgresql://db:5432/lake;user=etl;password=***"},
        ConnectionCase{"odbc", "Driver={PostgreSQL};Server=db;Uid=etl;Pwd=s3cr3t;Database=lake",
                       "Driver={PostgreSQL};Server=db;Uid=etl;Pwd=***;Database=lake"},
        ConnectionCase{"odbc_braced", "Server=db;PWD={s3;cr3t};Database=lake", "Server=db;PWD=***;Database=lake"},
        ConnectionCase{"odbc_braced_doubled_brace", "Server=db;PWD={ab;cd}};s3cr3t};Database=lake",
                       "Server=db;PWD=***;Database=lake"},
        ConnectionCase{"ado_password", "Server=db; User ID=etl; Password=s3cr3t; Database=lake",
                       "Server=db; User ID=etl; Password=***; Database=lake"},
        ConnectionCase{"ado_double_quoted", "Server=db;Password=\"s3;cr\"\"3t\";Database=lake",
                       "Server=db;Password=\"***\";Database=lake"},
        ConnectionCase{"motherduck_token", "md:lake?motherduck_token=s3cr3t", "md:lake?motherduck_token=***"},
        ConnectionCase{"xml_attribute", "<db host=\"h\" password=\"s3cr3t\"/>", "<db host=\"h\" password=\"***\"/>"}),
    [](const auto& i) { return std::string(i.param.name); });

// Texts that only look like connection strings keep every byte.
TEST(ConnectionStringMask, LookAlikesStay) {
  for (std::string_view text : {"postgres:host=db dbname=lake user=etl", "error:code=42", "sqlite:/data/meta.sqlite",
                                "password= ", "host=db password=${ENV:PG_PASSWORD}"}) {
    EXPECT_FALSE(holds_credential(text)) << text;
  }
  EXPECT_EQ(mask_credentials("postgres:host=db dbname=lake user=etl"), "postgres:host=db dbname=lake user=etl");
  EXPECT_EQ(mask_credentials("error:code=42"), "error:code=42");
}

struct StripCase {
  std::string_view name, text, stripped;
};

// An identity names the place: whoever connects and whatever proves it are gone, whatever the
// form, and the identity stripped again stays as it is.
class StripCredentials : public testing::TestWithParam<StripCase> {};

TEST_P(StripCredentials, LeavesThePlace) {
  const auto& c = GetParam();
  const std::string stripped = strip_credentials(c.text);
  EXPECT_EQ(stripped, c.stripped);
  EXPECT_FALSE(shows_the_secret(stripped));
  EXPECT_FALSE(holds_credential(stripped)) << stripped;
  EXPECT_EQ(strip_credentials(stripped), stripped);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, StripCredentials,
    testing::Values(
        StripCase{"ducklake_postgres_catalog", "postgres:host=db dbname=lake user=etl password=s3cr3t",
                  "postgres:host=db dbname=lake"},
        StripCase{"postgres_quoted_password_first", "postgres:password='s3 cr3t' host=db dbname=lake",
                  "postgres:host=db dbname=lake"},
        StripCase{"ducklake_chain", "ducklake:postgres:dbname=lake host=db password=s3cr3t",
                  "ducklake:postgres:dbname=lake host=db"},
        StripCase{"postgresql_prefix_sslpassword", "postgresql:host=db sslpassword=s3cr3t sslmode=require",
                  "postgresql:host=db sslmode=require"},
        StripCase{"prefix_before_a_url", "postgres:postgresql://etl:s3cr3t@db/lake", "postgres:postgresql://db/lake"},
        StripCase{"mysql_catalog", "mysql:db=lake host=db user=etl password=s3cr3t", "mysql:db=lake host=db"},
        StripCase{"motherduck", "md:lake?motherduck_token=s3cr3t&saas_mode=true", "md:lake?saas_mode=true"},
        StripCase{"sqlite_catalog_stays", "sqlite:/data/meta.sqlite", "sqlite:/data/meta.sqlite"},
        StripCase{"odbc_braced", "Driver={ODBC};Server=db;Uid=etl;Pwd={s3;cr3t}", "Driver={ODBC};Server=db"},
        StripCase{"ado_double_quoted", "Server=db;Password=\"s3;cr3t\";Database=lake", "Server=db;Database=lake"},
        StripCase{"ado_single_quoted", "Server=db;Password='s3;cr3t';Database=lake", "Server=db;Database=lake"},
        StripCase{"jdbc", "jdbc:postgresql://db:5432/lake;user=etl;password=s3cr3t", "jdbc:postgresql://db:5432/lake"},
        StripCase{"url_user_and_signature", "https://etl:s3cr3t@h/lake/x.parquet?sig=s3cr3t&v=1",
                  "https://h/lake/x.parquet?v=1"},
        StripCase{"bare_user_information", "etl:s3cr3t@db:5432", "db:5432"},
        StripCase{"token_in_its_own_form", "/data/ghp_AbCdEfGhIjKlMnOpQrStUvWxYz0s3cr3t/x.csv", "/data/ghp_***/x.csv"}),
    [](const auto& i) { return std::string(i.param.name); });

// Two catalogs that differ only in how they connect, literally or through a placeholder, name
// one place.
TEST(StripCredentials, CredentialsDoNotSplitAPlace) {
  const std::string one = strip_credentials("postgres:host=db dbname=lake user=etl password=s3cr3t");
  EXPECT_EQ(strip_credentials("postgres:host=db dbname=lake user=${ENV:PG_USER} password=${ENV:PG_PASSWORD}"), one);
  EXPECT_EQ(strip_credentials("postgres:host=db dbname=lake"), one);
}

}  // namespace
}  // namespace sorbel
