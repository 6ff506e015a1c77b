// Parsing object-store and SFTP locations, and the host-key trust rules, without a peer.

#include <gtest/gtest.h>

#include "engine/context/s3/objects.h"
#include "engine/context/remote/sftp_url.h"
#include "engine/context/remote/ssh_host_keys.h"
#include "tests/context/http_test_support.h"

namespace sorbel {
namespace {

namespace ts = testing_support;

TEST(ParseS3Url, SplitsBucketAndKeyAsWritten) {
  struct Case {
    const char* uri;
    const char* bucket;
    const char* key;
  };
  for (const Case& c : {Case{"s3://b/k", "b", "k"}, Case{"s3a://b/k", "b", "k"}, Case{"s3://bucket", "bucket", ""},
                        Case{"s3://bucket/", "bucket", ""}, Case{"s3://b/a b/c%20d", "b", "a b/c%20d"},
                        Case{"s3://b/dir/", "b", "dir/"}}) {
    auto got = parse_s3_url(c.uri);
    ASSERT_TRUE(got.has_value()) << c.uri;
    EXPECT_EQ(got->bucket, c.bucket) << c.uri;
    EXPECT_EQ(got->key, c.key) << c.uri;
  }
  EXPECT_EQ(parse_s3_url("S3://b/k").error().display(), "config: not an s3 uri: S3://b/k");
  EXPECT_EQ(parse_s3_url("s3:///key").error().display(), "config: s3:///key names no bucket - expected s3://bucket/key");
  EXPECT_EQ(parse_s3_url("s3://").error().display(), "config: s3:// names no bucket - expected s3://bucket/key");
}

TEST(ParseSftpUrl, SplitsUserHostPortAndPath) {
  struct Case {
    const char* location;
    const char* host;
    int port;
    std::optional<std::string> user;
    const char* path;
  };
  // The user ends at the last '@', so "a@b@host" gives the user "a@b". An '@' with nothing before
  // it gives an empty user, which is not the same as no user. A port that is no number, or is too
  // large like 70000, falls back to 22 instead of failing. The path keeps its percent escapes and
  // is "/" when absent.
  for (const Case& c : {Case{"sftp://host", "host", 22, std::nullopt, "/"},
                        Case{"sftp://user@host:2222/in/a.xml", "host", 2222, "user", "/in/a.xml"},
                        Case{"sftp://a@b@host/x", "host", 22, "a@b", "/x"},
                        Case{"sftp://@host/x", "host", 22, "", "/x"},
                        Case{"sftp://host:abc/x", "host", 22, std::nullopt, "/x"},
                        Case{"sftp://host:70000/x", "host", 22, std::nullopt, "/x"},
                        Case{"sftp://host/a%20b.xml", "host", 22, std::nullopt, "/a%20b.xml"}}) {
    auto got = parse_sftp_url(c.location);
    ASSERT_TRUE(got.has_value()) << c.location;
    EXPECT_EQ(got->host, c.host) << c.location;
    EXPECT_EQ(got->port, c.port) << c.location;
    EXPECT_EQ(got->user, c.user) << c.location;
    EXPECT_EQ(got->path, c.path) << c.location;
  }
  EXPECT_EQ(parse_sftp_url("sftp://:22/x").error().display(), "config: xml: sftp URL has no host: sftp://:22/x");
  EXPECT_EQ(parse_sftp_url("sftp:///x").error().display(), "config: xml: sftp URL has no host: sftp:///x");
  EXPECT_EQ(parse_sftp_url("SFTP://host/x").error().display(), "config: xml: not an sftp URL: SFTP://host/x");
}

TEST(KnownHosts, ReadsTheLinesOfOneLabel) {
  const std::string text =
      "# h:22 SHA256:commented\n"
      "\n"
      "h:22 SHA256:one\r\n"
      "h:2222 SHA256:otherport\n"
      "H:22 SHA256:othercase\n"
      "h:22\n"
      "  h:22   two  \n"
      "h:22 SHA256:\n";
  // "one" loses its carriage return and "two" its extra blanks. The comment, the other port, the
  // other letter case and the line without a fingerprint give nothing, but a bare "SHA256:" still
  // counts as an entry, an empty one.
  EXPECT_EQ(known_host_fingerprints(text, "h:22"), (std::vector<std::string>{"one", "two", ""}));
  // Repeated prefixes and outer blanks go, but the '=' padding stays, so a padded pin does not
  // equal an unpadded key.
  EXPECT_EQ(normalize_fingerprint("  SHA256:SHA256:abc= "), "abc=");
}

// Gives each test a new workspace folder and clears the policy variable, so that neither recorded
// keys nor a setting from the calling shell decide the outcome.
class HostKeyPolicy : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = ts::make_temp_dir("hostkeys");
    env_.set("SORBEL_WORKSPACE", dir_.string());
    env_.unset("SORBEL_SFTP_HOST_KEY_POLICY");
  }
  void TearDown() override {
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    ts::fs::remove_all(dir_, ec);
  }
  // SetUp does not write this file, so what the first-use test reads from it was recorded by
  // check_host_key_policy.
  ts::fs::path known() const { return dir_ / ".sorbel" / "known_hosts"; }
  ts::fs::path dir_;
  ts::EnvGuard env_;
};

TEST_F(HostKeyPolicy, PinnedKeysMatchByTheirNormalForm) {
  const std::string key = "SHA256:abcdefABCDEF0123456789+/abcdefABCDEF01234";
  // substr(7) cuts off "SHA256:", so the key is pinned with and without its prefix, each also with
  // blanks around it.
  for (const std::string& pin : {key, key.substr(7), "  " + key + "\t", " " + key.substr(7) + " "})
    EXPECT_EQ(check_host_key_policy(key, pin, "h:22"), std::nullopt) << pin;
  env_.set("SORBEL_SFTP_HOST_KEY_POLICY", "accept-any");  // a pin that differs wins over the opt-out
  for (const std::string& pin : {key + "=", std::string("SHA256:ABCDEFABCDEF0123456789+/abcdefABCDEF01234")}) {
    // One pin differs only by padding and the other only by letter case, and both must be refused.
    // The pin is passed with blanks around it, yet the message quotes it without them.
    auto refusal = check_host_key_policy(key, " " + pin + " ", "h:22");
    ASSERT_TRUE(refusal.has_value()) << pin;
    EXPECT_EQ(*refusal, "sftp: h:22 presented host key " + key + ", which does not match the pinned fingerprint " +
                            pin + ". Refusing to connect.");
  }
  // Neither a matching nor a refused pin leaves a record.
  EXPECT_FALSE(ts::fs::exists(known()));
}

TEST_F(HostKeyPolicy, TrustOnFirstUseRecordsAndThenChecks) {
  EXPECT_EQ(check_host_key_policy("SHA256:k1", std::nullopt, "h:22"), std::nullopt);
  // The second call finds the recorded key, so no duplicate line is added.
  EXPECT_EQ(check_host_key_policy("SHA256:k1", std::nullopt, "h:22"), std::nullopt);
  EXPECT_EQ(ts::read_file(known()), "h:22 SHA256:k1\n");
  // Another port is another server.
  EXPECT_EQ(check_host_key_policy("SHA256:k2", std::nullopt, "h:2222"), std::nullopt);
  EXPECT_EQ(ts::read_file(known()), "h:22 SHA256:k1\nh:2222 SHA256:k2\n");
  auto refusal = check_host_key_policy("SHA256:k3", std::nullopt, "h:22");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_EQ(*refusal, "sftp: h:22 presented host key SHA256:k3, but this workspace has seen a different key for "
                      "it. Refusing to connect - this is what a machine-in-the-middle looks like, and it is also "
                      "what a legitimate key rotation looks like. If the change is expected, remove the line for "
                      "h:22 from " + known().string() + " and the new key will be recorded on the next connection.");
  // A last line without its line feed is ended before the next one is added.
  ts::write_file(known(), "h:22 SHA256:k1");
  // A new label forces an append. Without the added line feed the file would read "h:22
  // SHA256:k1g:22 SHA256:k4", which spoils both entries.
  EXPECT_EQ(check_host_key_policy("SHA256:k4", std::nullopt, "g:22"), std::nullopt);
  EXPECT_EQ(ts::read_file(known()), "h:22 SHA256:k1\ng:22 SHA256:k4\n");
  // Not UTF-8: a file that cannot be checked refuses, naming itself, rather than trusting anew.
  ts::write_file(known(), "h:22 SHA256:k1\n\xff\xfe\n");
  auto unreadable = check_host_key_policy("SHA256:k5", std::nullopt, "h:22");
  ASSERT_TRUE(unreadable.has_value());
  // k5 differs from the recorded k1 and would be refused anyway, so the text is checked to tell an
  // unreadable file from a changed key.
  EXPECT_NE(unreadable->find(known().string() + " cannot be read"), std::string::npos) << *unreadable;
}

TEST_F(HostKeyPolicy, WithoutAWorkspaceOnlyThePinOrTheOptOutAccept) {
  // An empty variable counts as no workspace. With nowhere to record a key, first use is refused,
  // and the message names the key and both ways to accept it.
  env_.set("SORBEL_WORKSPACE", "");
  auto refusal = check_host_key_policy("SHA256:k1", std::nullopt, "h:22");
  ASSERT_TRUE(refusal.has_value());
  EXPECT_NE(refusal->find("SHA256:k1"), std::string::npos);
  EXPECT_NE(refusal->find("hostFingerprint"), std::string::npos);
  EXPECT_NE(refusal->find("SORBEL_SFTP_HOST_KEY_POLICY"), std::string::npos);
  EXPECT_EQ(check_host_key_policy("SHA256:k1", "k1", "h:22"), std::nullopt);
  // Near spellings do not opt out; only accept-any does, with letter case and outer blanks
  // ignored, as the last check shows.
  for (const char* no : {"accept_any", "yes", "true"}) {
    env_.set("SORBEL_SFTP_HOST_KEY_POLICY", no);
    EXPECT_TRUE(check_host_key_policy("SHA256:k1", std::nullopt, "h:22").has_value()) << no;
  }
  env_.set("SORBEL_SFTP_HOST_KEY_POLICY", " ACCEPT-any\n");
  EXPECT_EQ(check_host_key_policy("SHA256:k1", std::nullopt, "h:22"), std::nullopt);
}

}  // namespace
}  // namespace sorbel
