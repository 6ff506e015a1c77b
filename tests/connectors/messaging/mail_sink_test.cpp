// snk.email against an aiosmtpd server: one plain-text message per row over STARTTLS (587-style
// submission on a free port) and implicit TLS on port 465, the message's headers, and the row
// failures that stop the stage with what was sent before them kept.

#include "engine/connectors/messaging/email/sink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>

#include "engine/connectors/messaging/email/text.h"
#include "tests/support/mail_peers.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel::messaging_testing {
namespace {

using mail_testing::MailPeers;

class EmailSink : public testing::Test {
 protected:
  void SetUp() override {
    peers_ = &MailPeers::shared();
    ASSERT_TRUE(peers_->failure().empty()) << peers_->failure();
    trust_.emplace("SORBEL_CA_CERT", peers_->certificate().string());
    peers_->clear_smtp_log();
  }

  Json settings(const std::string& host, int port, const std::string& relation) {
    return Json{{"relation", relation},
                {"host", host},
                {"user", mail_testing::kSmtpUser},
                {"password", mail_testing::kSmtpPassword},
                {"from_address", "Sorbel Reports <reports@example.com>"},
                {"to_column", "to"},
                {"subject_column", "subject"},
                {"body_column", "body"},
                {"fixed", nullptr},
                {"port", port}};
  }

  std::vector<nlohmann::json> messages() {
    std::vector<nlohmann::json> out;
    for (auto& record : peers_->smtp_records())
      if (record["kind"] == "message") out.push_back(record);
    return out;
  }

  MailPeers* peers_ = nullptr;
  std::optional<testing_util::ScopedEnv> trust_;
  StageRun run_;
};

TEST_F(EmailSink, SendsOneMessagePerRowOverStartTls) {
  run_.sql("CREATE TABLE outbox AS SELECT * FROM (VALUES "
           "(1, 'Ann <ann@example.com>', 'Report', 'line one\nline two'), "
           "(2, 'bob@example.com', 'Grüße', 'Größe: 5 €')) t(n, \"to\", subject, body) ORDER BY n;");
  auto r = run_.call("run_email_sink", settings("127.0.0.1", peers_->smtp_port(), "outbox"), "send");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, fmt::format("email sink: sent 2 message(s) via 127.0.0.1:{}", peers_->smtp_port()));
  auto got = messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0]["tls"].get<bool>());
  EXPECT_EQ(got[0]["mail_from"], "reports@example.com");
  EXPECT_EQ(got[0]["rcpt_tos"].dump(), R"(["ann@example.com"])");
  const std::string first = got[0]["content"];
  for (const char* line : {"From: Sorbel Reports <reports@example.com>\r\n", "To: Ann <ann@example.com>\r\n",
                           "Subject: Report\r\n", "Content-Type: text/plain; charset=utf-8\r\n",
                           "Content-Transfer-Encoding: 7bit\r\n", "\r\n\r\nline one\r\nline two"})
    EXPECT_NE(first.find(line), std::string::npos) << line << " in " << first;
  EXPECT_NE(first.find("\r\nDate: "), std::string::npos) << first;
  // Text beyond ASCII: the subject as an encoded word, the body in base64.
  const std::string second = got[1]["content"];
  EXPECT_NE(second.find("Subject: =?utf-8?B?R3LDvMOfZQ==?=\r\n"), std::string::npos) << second;
  EXPECT_NE(second.find("Content-Transfer-Encoding: base64\r\n\r\nR3LDtsOfZTogNSDigqw=\r\n"), std::string::npos)
      << second;
  bool authenticated = false;
  for (auto& record : peers_->smtp_records())
    if (record["kind"] == "auth" && record["ok"].get<bool>()) authenticated = true;
  EXPECT_TRUE(authenticated);
}

TEST_F(EmailSink, AFixedNotificationGoesOutOverImplicitTlsOn465) {
  Json s = settings(peers_->smtps_address(), 465, "");
  s["fixed"] = Json{{"to", "ops@example.com"}, {"subject", "nightly done"}, {"body", ""}};
  auto r = run_.call("run_email_sink", s, "notify");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, fmt::format("email sink: sent 1 message(s) via {}:465", peers_->smtps_address()));
  auto got = messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["port"], 465);
  EXPECT_EQ(got[0]["rcpt_tos"].dump(), R"(["ops@example.com"])");
}

TEST_F(EmailSink, ARowFailureEndsTheStageAfterTheRowsBeforeItWereSent) {
  struct Case {
    const char* name;
    std::string rows_sql;
    std::string error;
    std::size_t sent_before;
  };
  const Case cases[] = {
      {"recipient_not_an_address",
       "SELECT * FROM (VALUES (1, 'a@example.com', 's'), (2, 'not-an-address', 's'), (3, 'c@example.com', 's')) "
       "t(n, \"to\", subject) ORDER BY n",
       "to address `not-an-address`: is not an e-mail address (local@domain)", 1},
      {"two_recipients_in_one",
       "SELECT 'a@example.com, b@example.com' AS \"to\", 's' AS subject",
       "to address `a@example.com, b@example.com`: is not one mailbox", 0},
      {"recipient_with_line_break", "SELECT 'a@example.com\r\nBcc: x@example.com' AS \"to\"",
       "to address `a@example.com\\r\\nBcc: x@example.com`: holds a line break", 0},
      {"subject_with_line_break",
       "SELECT 'a@example.com' AS \"to\", 'hello\r\nBcc: x@example.com' AS subject",
       "snk.email build: the subject holds a line break", 0},
      {"recipient_a_number", "SELECT 5 AS \"to\"", "snk.email: row missing `to` column", 0},
  };
  for (const Case& c : cases) {
    peers_->clear_smtp_log();
    run_.sql(fmt::format("CREATE OR REPLACE TABLE outbox AS {};", c.rows_sql));
    auto r = run_.call("run_email_sink", settings("127.0.0.1", peers_->smtp_port(), "outbox"), "send");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(messages().size(), c.sent_before) << c.name;
  }
}

TEST_F(EmailSink, NoRowsMeansNoConnection) {
  run_.sql("CREATE TABLE outbox (\"to\" VARCHAR, subject VARCHAR, body VARCHAR);");
  // Port 9 has no server: a connection attempt would fail the stage.
  auto r = run_.call("run_email_sink", settings("127.0.0.1", 9, "outbox"), "send");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "email sink: 0 upstream rows");
}

TEST(EmailMailbox, ReadsOneMailboxOrSaysWhy) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
    const char* error;
  };
  const Case cases[] = {
      {"a@example.com", "", "a@example.com", nullptr},
      {"  Ann Lee <ann@example.com> ", "Ann Lee", "ann@example.com", nullptr},
      {"\"Lee, Ann\" <ann@example.com>", "Lee, Ann", "ann@example.com", nullptr},
      {"Lee, Ann <ann@example.com>", nullptr, nullptr, "is not one mailbox"},
      {"a@example.com;b@example.com", nullptr, nullptr, "is not one mailbox"},
      {"", nullptr, nullptr, "is empty"},
      {"ann", nullptr, nullptr, "is not an e-mail address (local@domain)"},
      {"ann@", nullptr, nullptr, "is not an e-mail address (local@domain)"},
      {"a b@example.com", nullptr, nullptr, "is not an e-mail address (local@domain)"},
      {"a@example..com", nullptr, nullptr, "is not an e-mail address (local@domain)"},
      {"a@example.com\n", nullptr, nullptr, "holds a line break"},
  };
  for (const Case& c : cases) {
    auto m = parse_mailbox(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(m) << c.text;
      EXPECT_EQ(m.error(), c.error) << c.text;
    } else {
      ASSERT_TRUE(m) << c.text << ": " << m.error();
      EXPECT_EQ(m->display_name, c.name);
      EXPECT_EQ(m->address, c.address);
    }
  }
}

}  // namespace
}  // namespace sorbel::messaging_testing
