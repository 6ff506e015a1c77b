// src.ftp and snk.ftp settings: the protocol choice, defaults and fallbacks of the node's
// properties, and the refusals.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/plan/compilers/files/ftp_compiler.h"
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace sorbel {
namespace {

// Turns JSON node properties into FTP or SFTP settings, then checks the chosen kind, some members
// and the errors. Each SettingsCase row reaches the table's test body through GetParam, so a new
// source rule needs only a new row, while the sink, the key file and the refusals are covered by
// the plain test further down. The fields are views, so they must refer to text that outlives the
// tests, as string literals do.
struct SettingsCase {
  std::string_view name;
  std::string_view props;
  std::string_view kind;
  std::string_view expected;  // the members checked, as JSON
};

class FtpSourceSettingsTable : public testing::TestWithParam<SettingsCase> {};

TEST_P(FtpSourceSettingsTable, Fills) {
  auto got = ftp_source_settings("src.ftp", "n1", Json::parse(GetParam().props));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->kind, GetParam().kind);
  const Json expected = Json::parse(GetParam().expected);
  // Walks the expected members only, so a settings key that a row leaves out goes unchecked. A
  // null in the row still needs the key to be present: at() throws on an absent key, which fails
  // the test.
  for (auto it = expected.begin(); it != expected.end(); ++it)
    EXPECT_EQ(got->settings->at(it.key()), it.value()) << it.key();
}

// A second property name is read only when the first is absent, not when it is empty: user ""
// beside username "x" gives "anonymous", and directory "" beside remotePath "/data" gives "/". The
// protocol ignores case but is not trimmed, so "SFTP" picks run_sftp_source while " sftp" ends as
// plain FTP on port 21.
INSTANTIATE_TEST_SUITE_P(
    Cases, FtpSourceSettingsTable,
    testing::Values(
        SettingsCase{"plain_ftp_defaults", R"({"host":"h"})", "run_ftp_source",
                     R"({"port":21,"user":"anonymous","password":"anonymous@","directory":"/","max_files":100,"secure":false,"pattern":null})"},
        SettingsCase{"sftp_in_capitals", R"({"host":"h","protocol":"SFTP","user":"u"})", "run_sftp_source",
                     R"({"port":22,"directory":".","password":null,"private_key":null})"},
        SettingsCase{"leading_blank_is_not_sftp", R"({"host":"h","protocol":" sftp"})", "run_ftp_source", R"({"port":21})"},
        SettingsCase{"ftps_is_secure_whatever_secure_says", R"({"host":"h","protocol":"FTPS","secure":false})",
                     "run_ftp_source", R"({"secure":true})"},
        SettingsCase{"port_zero_string_and_too_large_give_the_default",
                     R"({"host":"h","port":"2222","maxFiles":0})", "run_ftp_source", R"({"port":21,"max_files":100})"},
        SettingsCase{"numeric_port_is_used", R"({"host":"h","port":2222,"maxFiles":2})", "run_ftp_source",
                     R"({"port":2222,"max_files":2})"},
        SettingsCase{"empty_password_stays_empty", R"({"host":"h","password":""})", "run_ftp_source", R"({"password":""})"},
        SettingsCase{"empty_user_does_not_fall_back", R"({"host":"h","user":"","username":"x"})", "run_ftp_source",
                     R"({"user":"anonymous"})"},
        SettingsCase{"username_when_user_is_absent", R"({"host":"h","username":"x"})", "run_ftp_source", R"({"user":"x"})"},
        SettingsCase{"empty_directory_wins_over_remote_path", R"({"host":"h","directory":"","remotePath":"/data"})",
                     "run_ftp_source", R"({"directory":"/"})"},
        SettingsCase{"remote_path_when_directory_is_absent", R"({"host":"h","remotePath":"data","pattern":"*.csv"})",
                     "run_ftp_source", R"({"directory":"data","pattern":"*.csv"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FtpCompiler, RefusalsAndTheKeyFile) {
  auto no_host = ftp_source_settings("src.ftp", "n1", Json::parse(R"({"host":""})"));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().kind(), ErrorKind::Config);
  EXPECT_EQ(no_host.error().message(), "src.ftp: host required");
  // The empty user hides username here too, and SFTP has no anonymous default to use instead, so
  // username "u" does not prevent the refusal.
  EXPECT_EQ(ftp_source_settings("src.ftp", "n1", Json::parse(R"({"host":"h","protocol":"sftp","user":"","username":"u"})"))
                .error()
                .message(),
            "src.ftp: user required for SFTP");
  EXPECT_EQ(ftp_sink_settings("snk.ftp", "up", Json::parse(R"({"host":"h"})")).error().message(),
            "snk.ftp: remotePath required");
  EXPECT_EQ(ftp_sink_settings("snk.ftp", "up", Json::parse(R"({"host":"h","remotePath":"x","protocol":"sftp"})"))
                .error()
                .message(),
            "snk.ftp: user required for SFTP");

  // The process id keeps test processes that run at the same time from sharing one key file.
  const auto dir = std::filesystem::temp_directory_path() / ("sorbel-ftpkey-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the settings functions read it.
  std::ofstream(dir / "key") << "KEY TEXT";
  Json props{{"host", "h"}, {"protocol", "sftp"}, {"user", "u"}, {"privateKeyPath", (dir / "key").string()},
             {"remotePath", "x"}, {"format", "PARQUET"}};
  EXPECT_EQ(ftp_source_settings("src.ftp", "n1", props)->settings->at("private_key"), "KEY TEXT");
  auto sink = ftp_sink_settings("snk.ftp", "up", props);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->kind, "run_sftp_sink");
  EXPECT_EQ(sink->settings->at("private_key"), "KEY TEXT");
  EXPECT_EQ(sink->settings->at("format"), "parquet");
  // For the sink an empty privateKey means no key; the file is not read then.
  props["privateKey"] = "";
  EXPECT_EQ(ftp_sink_settings("snk.ftp", "up", props)->settings->at("private_key"), nullptr);
  props["privateKeyPath"] = (dir / "missing").string();
  props.erase("privateKey");
  // For the source, a path to a file that does not exist gives a null key, not an error.
  // privateKey is erased first so that the path decides the result.
  EXPECT_EQ(ftp_source_settings("src.ftp", "n1", props)->settings->at("private_key"), nullptr);
  auto ftp_sink = ftp_sink_settings("snk.ftp", "up", Json::parse(R"({"host":"h","remotePath":"x","format":""})"));
  EXPECT_EQ(ftp_sink->settings->at("format"), "csv");
  EXPECT_EQ(ftp_sink->settings->at("password"), "anonymous@");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sorbel
