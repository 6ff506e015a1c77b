/*
 * Saves connections as JSON files in a temporary workspace and loads them back, to pin down which
 * fields are sealed on disk, which stay readable, and which files and names are refused. A save
 * seals secret fields with the workspace key, and a load needs that same key and the same
 * connection name to open them. The tests therefore work on the files as well as through the
 * calls: they read the saved text, remove or replace the key file, and move sealed values from one
 * file to another.
 */
#include "secrets/connection_file.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "secrets/sealed_value.h"
#include "secrets/workspace_key.h"
#include "tests/secrets/secrets_fixture.h"

namespace sorbel {
namespace {

using ConnectionFile = testing_secrets::TempWorkspace;

// The field name is matched without regard to case and also inside nested objects: password,
// Password, dbPassword and options.sessionToken are all sealed. Names that merely resemble
// secrets, such as sslkey (a path) and tokenUrl, stay readable, and so does the ${ENV:API_KEY}
// text in apiKey.
TEST_F(ConnectionFile, SaveSealsEverySecretFieldAndLoadOpensThem) {
  const Json conn = Json::parse(R"({
    "kind": "postgres", "host": "db", "port": 5432, "username": "app",
    "password": "pw-lower", "Password": "pw-upper", "client_secret": "cs", "dbPassword": "dbp",
    "sslkey": "/keys/client.key", "tokenUrl": "https://idp/token", "apiKey": "${ENV:API_KEY}",
    "options": {"sessionToken": "st"}
  })");
  ASSERT_TRUE(save_connection(ws_, "pg", conn));

  const auto path = ws_ / "connections" / "pg.json";
  // Mode 0600 lets only the owner read and write; the key file needs it as much as the connection
  // file, since the key opens the sealed fields.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(workspace_key_path(ws_)), 0600u);
  const std::string text = read_file("connections/pg.json");
  // The two short secrets are searched for with their quotes, because a bare st would also be
  // found in "host" and "postgres".
  for (const char* secret : {"pw-lower", "pw-upper", "\"cs\"", "dbp", "\"st\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  const Json on_disk = Json::parse(text);
  for (const char* p : {"/password", "/Password", "/client_secret", "/dbPassword", "/options/sessionToken"})
    EXPECT_TRUE(on_disk.at(Json::json_pointer(p)).get<std::string>().starts_with("enc:v2:")) << p;
  for (const char* p : {"/host", "/port", "/username", "/sslkey", "/tokenUrl", "/apiKey"})
    EXPECT_EQ(on_disk.at(Json::json_pointer(p)), conn.at(Json::json_pointer(p))) << p;
  EXPECT_EQ(text, on_disk.dump(2));  // two-space indent, no trailing newline

  auto loaded = load_connection(ws_, "pg");
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Comparing the dumps is stricter than comparing the values: nlohmann treats 5432 and 5432.0 as
  // equal, but they print differently.
  EXPECT_EQ(loaded->dump(), conn.dump());

  // Saving the loaded form again (e.g. after an edit) keeps the same key and still opens.
  (*loaded)["host"] = "db2";
  ASSERT_TRUE(save_connection(ws_, "pg", *loaded));
  auto reloaded = load_connection(ws_, "pg");
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)["host"], "db2");
  EXPECT_EQ((*reloaded)["Password"], "pw-upper");
  // Only the connection file and no leftover temporary file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(ws_ / "connections"),
                          std::filesystem::directory_iterator()),
            1);
}

// The key is made when there is first something to seal, so a connection without secrets leaves no
// .sorbel folder behind.
TEST_F(ConnectionFile, NoSecretsNeedsNoKey) {
  ASSERT_TRUE(save_connection(ws_, "plain", Json{{"kind", "http"}, {"proxy", "http://p:3128"}}));
  EXPECT_FALSE(std::filesystem::exists(ws_ / ".sorbel"));
  auto loaded = load_connection(ws_, "plain");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["proxy"], "http://p:3128");
}

// A secret field without the enc:v2: prefix is taken as clear text, so a file typed by hand loads
// without a key.
TEST_F(ConnectionFile, ClearValuesWrittenByHandStillLoad) {
  write_file("connections/hand.json", R"({"kind":"postgres","password":"typed in"})");
  auto loaded = load_connection(ws_, "hand");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)["password"], "typed in");
}

TEST_F(ConnectionFile, LoadErrors) {
  auto missing = load_connection(ws_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(missing.error().message().starts_with(
      fmt::format("connection 'nope' not found under {} (", ws_.string())))
      << missing.error().message();

  // The comma between the two members is missing. A JSON parser's own message may quote the text
  // it read last, which here would put the password into an error that gets shown or logged.
  write_file("connections/bad.json", "{\"password\": \"hunter2secret\" \"host\": 1}");
  auto bad = load_connection(ws_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("connection 'bad': invalid JSON: "))
      << bad.error().message();
  EXPECT_EQ(bad.error().message().find("hunter2"), std::string::npos) << bad.error().message();

  // The \n is a real line break inside the JSON string, which JSON forbids, so this parse fails in
  // the middle of the secret itself.
  write_file("connections/badstr.json", "{\"password\": \"hunter2\nsecret\"}");
  auto bad_string = load_connection(ws_, "badstr");
  ASSERT_FALSE(bad_string);
  EXPECT_EQ(bad_string.error().message().find("hunter2"), std::string::npos)
      << bad_string.error().message();

  // A huge file in a connection's place is refused without being read into memory.
  write_file("connections/huge.json", "{}");
  // 16 << 20 is 16777216 bytes, the largest size allowed; one byte more is the smallest file that
  // must be refused.
  std::filesystem::resize_file(ws_ / "connections" / "huge.json", (std::uintmax_t{16} << 20) + 1);
  auto huge = load_connection(ws_, "huge");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            fmt::format("connection 'huge': {} is larger than 16777216 bytes",
                        (ws_ / "connections" / "huge.json").string()));
}

// A load must not make a new key here: it could never open the old fields and would hide that the
// right key has to be copied back. The message gives the exact path where that key belongs.
TEST_F(ConnectionFile, SealedFieldsWithoutTheKeyFile) {
  ASSERT_TRUE(save_connection(ws_, "pg", Json{{"password", "pw"}}));
  std::filesystem::remove(workspace_key_path(ws_));
  auto loaded = load_connection(ws_, "pg");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            fmt::format("connection 'pg' holds encrypted fields but {} is missing - copy the "
                        "workspace key or re-enter the secrets",
                        (ws_ / ".sorbel" / "keys" / "secret.key").string()));
}

TEST_F(ConnectionFile, SealedValueMovedToAnotherConnectionDoesNotOpen) {
  ASSERT_TRUE(save_connection(ws_, "a", Json{{"password", "pw-a"}}));
  const Json a = Json::parse(read_file("connections/a.json"));
  write_file("connections/b.json", Json{{"host", "h"}, {"password", a["password"]}}.dump());
  auto loaded = load_connection(ws_, "b");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "connection 'b' could not be decrypted with the workspace key (wrong key?)");

  // A different workspace key fails the same way.
  ASSERT_TRUE(save_connection(ws_, "c", Json{{"token", "tk"}}));
  // The key is replaced after c was saved, so the file still holds a value sealed with the old
  // key.
  std::filesystem::remove(workspace_key_path(ws_));
  ASSERT_TRUE(load_or_create_workspace_key(ws_, true));
  auto other_key = load_connection(ws_, "c");
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error().message(),
            "connection 'c' could not be decrypted with the workspace key (wrong key?)");
}

// The value is sealed with the right key, connection and field name, so only its place directly
// inside an array makes the load fail. Without that failure the sealed text itself would be handed
// on as a host name.
TEST_F(ConnectionFile, SealedStringInAnArrayIsALeftover) {
  auto key = load_or_create_workspace_key(ws_, true);
  ASSERT_TRUE(key);
  auto sealed = seal_value(*key, sealed_field_aad("arr", "hosts"), "x");
  ASSERT_TRUE(sealed);
  write_file("connections/arr.json", Json{{"hosts", Json::array({*sealed})}}.dump());
  auto loaded = load_connection(ws_, "arr");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(),
            "connection 'arr' could not be decrypted with the workspace key (wrong key?)");
}

class ConnectionName : public testing_secrets::TempWorkspace,
                       public ::testing::WithParamInterface<std::string> {};

// The files written first make "../secret" and "x/y" lead to something that exists, so a refusal
// has to come from the name check and not from a missing file. Load and save must give the same
// message, and the save must stop before it makes a key.
TEST_P(ConnectionName, IsRefusedBeforeAnyFileIsTouched) {
  // A file that a traversing name would reach if it were used as a path.
  write_file("secret.json", R"({"password": "outside"})");
  write_file("connections/x/y.json", R"({"host": "nested"})");
  const std::string name = GetParam();
  auto loaded = load_connection(ws_, name);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind(), ErrorKind::Config);
  EXPECT_TRUE(loaded.error().message().starts_with("invalid connection name '"))
      << loaded.error().message();
  // One name holds a NUL character, which must not reach the message, where it could cut the text
  // short.
  EXPECT_EQ(loaded.error().message().find('\0'), std::string::npos);
  auto saved = save_connection(ws_, name, Json{{"password", "pw"}});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), loaded.error().message());
  EXPECT_FALSE(std::filesystem::exists(ws_ / ".sorbel"));
  EXPECT_FALSE(connection_file_path(ws_, name));
}

// The explicit length 4 keeps the NUL in the name; without it the string would end at "pg", which
// is a valid name. The cases are numbered because gtest allows only letters, digits and
// underscores in test names, and these values hold slashes and dots.
INSTANTIATE_TEST_SUITE_P(Refused, ConnectionName,
                         ::testing::Values(std::string(), ".", "..", "../secret", "x/y", "/etc/passwd",
                                           "..\\secret", "a\\b", std::string("pg\0x", 4)),
                         [](const auto& i) { return "case" + std::to_string(i.index); });

// Dots are refused only when the whole name is "." or "..": "..hidden" and "a..b" stay inside the
// connections folder.
TEST_F(ConnectionFile, OrdinaryNamesAreAccepted) {
  for (const char* name : {"pg", "my.conn", "..hidden", "a..b", "prod db", "ünïcode"}) {
    EXPECT_TRUE(check_connection_name(name)) << name;
    ASSERT_TRUE(save_connection(ws_, name, Json{{"host", name}})) << name;
    auto loaded = load_connection(ws_, name);
    ASSERT_TRUE(loaded) << name;
    EXPECT_EQ((*loaded)["host"], name);
  }
}

}  // namespace
}  // namespace sorbel
