// src.email against a real dovecot: the newest messages of a mailbox as rows, over implicit TLS
// (993) and STARTTLS, and the failures of each step.

#include "engine/connectors/messaging/email/source.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "tests/support/mail_peers.h"
#include "tests/connectors/messaging/messaging_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel::messaging_testing {
namespace {

using mail_testing::MailPeers;

// A scripted IMAP server for answers dovecot never gives: one message's data split over two
// FETCH answers, a message without UID, flag changes of other messages, and a literal holding a
// line that looks like the end of the FETCH. Arguments: port, certificate, key.
inline constexpr const char* kScriptedImapServer = R"PY(
import socket, ssl, sys
port, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(4)
def msg(subject, extra=b""):
    return b"From: a@example.com\r\nSubject: " + subject + b"\r\n\r\nbody\r\n" + extra
# The test's readiness probe connects and leaves at once, which resets the connection under the
# greeting: a connection that ends that way must not end the server.
def serve(conn):
    f = conn.makefile("rb")
    conn.sendall(b"* OK ready\r\n")
    s = conn
    while True:
        line = f.readline()
        if not line: break
        tag, cmd = line.split(b" ", 1)
        word = cmd.split()[0].upper()
        if word == b"CAPABILITY":
            s.sendall(b"* CAPABILITY IMAP4rev1 STARTTLS\r\n" + tag + b" OK done\r\n")
        elif word == b"STARTTLS":
            s.sendall(tag + b" OK go\r\n")
            s = ctx.wrap_socket(conn, server_side=True)
            f = s.makefile("rb")
        elif word == b"LOGIN":
            s.sendall(tag + b" OK logged in\r\n")
        elif word == b"SELECT":
            s.sendall(b"* 3 EXISTS\r\n* 0 RECENT\r\n" + tag + b" OK [READ-WRITE] selected\r\n")
        elif word == b"FETCH":
            one = msg(b"first", b"S5 OK this line is inside the message\r\n")
            two = b"Subject: second"
            three = msg(b"third")
            out = (b"* 1 FETCH (BODY[] {%d}\r\n" % len(one)) + one + b")\r\n"
            out += b"* 1 FETCH (UID 7 FLAGS (\\Seen))\r\n"
            out += b"* 9 FETCH (FLAGS (\\Deleted))\r\n"
            out += (b"* 2 FETCH (FLAGS (\\Seen) UID 8 BODY[] \"" + two + b"\")\r\n")
            out += (b"* 3 FETCH (BODY[] {%d}\r\n" % len(three)) + three + b")\r\n"
            s.sendall(out + tag + b" OK fetched\r\n")
        elif word == b"LOGOUT":
            s.sendall(b"* BYE bye\r\n" + tag + b" OK\r\n")
            break
        else:
            s.sendall(tag + b" BAD what\r\n")
    s.close()
while True:
    conn, _ = srv.accept()
    try:
        serve(conn)
    except OSError:
        pass
    conn.close()
)PY";

class EmailSource : public testing::Test {
 protected:
  void SetUp() override {
    peers_ = &MailPeers::shared();
    ASSERT_TRUE(peers_->failure().empty()) << peers_->failure();
    trust_.emplace("SORBEL_CA_CERT", peers_->certificate().string());
  }

  Json settings(const std::string& host, int port, const std::string& mailbox, std::uint64_t max_messages = 0) {
    return Json{{"node_id", "mail"},       {"host", host},         {"user", mail_testing::kMailUser},
                {"password", mail_testing::kMailPassword}, {"mailbox", mailbox}, {"max_messages", max_messages},
                {"port", port}};
  }

  MailPeers* peers_ = nullptr;
  std::optional<testing_util::ScopedEnv> trust_;
  StageRun run_;
};

TEST(EmailFetchWindow, TakesTheNewestMessagesBySequenceNumber) {
  struct Case {
    std::uint32_t exists;
    std::uint64_t max;
    std::uint32_t first, last;
  };
  for (const Case& c : {Case{3, 50, 1, 3}, Case{120, 50, 71, 120}, Case{120, 1, 120, 120}, Case{50, 50, 1, 50},
                        Case{51, 50, 2, 51}, Case{7, 0, 7, 7}}) {
    EmailWindow w = email_fetch_window(c.exists, c.max);
    EXPECT_EQ(w.first, c.first) << c.exists << "/" << c.max;
    EXPECT_EQ(w.last, c.last) << c.exists << "/" << c.max;
  }
}

TEST_F(EmailSource, ReadsTheNewestFiftyOfAHundredAndTwentyOverStartTls) {
  auto r = run_.call("run_email_source", settings("127.0.0.1", peers_->starttls_port(), "Big", 50), "mail");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, fmt::format("email: materialized 50 message(s) from mailer@127.0.0.1:{}/Big into mail",
                            peers_->starttls_port()));
  Json stats = run_.rows(
      "SELECT count(*) AS n, min(uid) AS lo, max(uid) AS hi, min(CAST(split_part(subject, ' ', 2) AS INT)) AS first "
      "FROM mail");
  EXPECT_EQ(stats.dump(), R"([{"n":50,"lo":71,"hi":120,"first":71}])");
  Json last = run_.rows("SELECT \"to\", subject, body_text FROM mail WHERE uid = 120");
  EXPECT_EQ(last.dump(), R"([{"to":"mailer@example.com","subject":"message 120","body_text":"body 120\r\n"}])");
}

TEST_F(EmailSource, RowsCarryAddressesDatesAndTheFirstTextPartOverImplicitTls) {
  auto r = run_.call("run_email_source", settings(peers_->imaps_address(), 993, ""), "mail");
  ASSERT_TRUE(r) << r.error().display();
  Json rows = run_.rows("SELECT uid, \"from\", \"to\", subject, date, body_text FROM mail ORDER BY uid");
  ASSERT_EQ(rows.size(), 4u) << rows.dump();
  // Display names dropped, group members kept in order; the subject's encoded word decoded;
  // the Latin-1 body decoded to UTF-8.
  EXPECT_EQ(rows[0].dump(),
            R"({"uid":1,"from":"ann@example.com","to":"bob@example.com, carol@example.org",)"
            R"("subject":"Grüße from Ann","date":"2024-03-05T09:04:07Z","body_text":"Café at noon.\r\n"})");
  EXPECT_EQ(rows[1]["to"], "erin@example.com, frank@example.com");
  EXPECT_EQ(rows[1]["date"], "2024-03-06T23:30:00-05:00");
  // HTML: no markup, no head, style, script or comment; br and the closing p break lines;
  // references decoded; white space folded.
  EXPECT_EQ(rows[2]["date"], "2024-03-07T10:00:00+01:30");
  EXPECT_EQ(rows[2]["body_text"], "Hello there,\nline one\nline\u00a0two & \u20ac5");
  // No To and no Date; of the alternatives the first (plain) part.
  EXPECT_EQ(rows[3]["to"], "");
  EXPECT_EQ(rows[3]["date"], "");
  EXPECT_EQ(rows[3]["body_text"], "the plain part");
}

TEST_F(EmailSource, AnEmptyMailboxLandsTheDeclaredColumns) {
  auto r = run_.call("run_email_source", settings("127.0.0.1", peers_->starttls_port(), "Empty"), "mail");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "email: 0 messages in Empty -> mail");
  Json columns = run_.rows("SELECT column_name, data_type FROM information_schema.columns "
                           "WHERE table_name = 'mail' ORDER BY ordinal_position");
  EXPECT_EQ(columns.dump(),
            R"([{"column_name":"uid","data_type":"BIGINT"},{"column_name":"from","data_type":"VARCHAR"},)"
            R"({"column_name":"to","data_type":"VARCHAR"},{"column_name":"subject","data_type":"VARCHAR"},)"
            R"({"column_name":"date","data_type":"VARCHAR"},{"column_name":"body_text","data_type":"VARCHAR"}])");
  EXPECT_EQ(run_.rows("SELECT count(*) AS n FROM mail").dump(), R"([{"n":0}])");
}

TEST_F(EmailSource, FetchAnswersAreReadByTheirItemsAndLiterals) {
  testing_peers::ServerProcess server;
  const int port = testing_peers::free_loopback_port();
  alert_testing::write_peer_file(run_.dir() / "imap.py", kScriptedImapServer);
  ASSERT_EQ(server.start("/usr/bin/python3",
                         {(run_.dir() / "imap.py").string(), std::to_string(port), peers_->certificate().string(),
                          (peers_->dir() / "key.pem").string()},
                         run_.dir() / "imap.out", run_.dir()),
            "");
  ASSERT_TRUE(mail_testing::mail_wait_port("127.0.0.1", port)) << alert_testing::peer_file_text(run_.dir() / "imap.out");
  auto r = run_.call("run_email_source", settings("127.0.0.1", port, "INBOX"), "mail");
  ASSERT_TRUE(r) << r.error().display() << alert_testing::peer_file_text(run_.dir() / "imap.out");
  // Message 1's UID came in a second answer; message 9 was not asked for; message 3 has no UID.
  EXPECT_EQ(run_.rows("SELECT uid, subject FROM mail").dump(),
            R"([{"uid":7,"subject":"first"},{"uid":8,"subject":"second"},{"uid":0,"subject":"third"}])");
  EXPECT_EQ(run_.rows("SELECT body_text FROM mail WHERE uid = 7").dump(),
            R"([{"body_text":"body\r\nS5 OK this line is inside the message\r\n"}])");
}

TEST_F(EmailSource, ACancelWhileTheServerIsSilentEndsTheWait) {
  // A listener that accepts (through its backlog) and never greets.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = testing_peers::loopback_address(0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run_.ctx().cancel->store(true);
  });
  auto r = run_.call("run_email_source", settings("127.0.0.1", ntohs(addr.sin_port), "INBOX"), "mail");
  stopper.join();
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled) << r.error().display();
}

TEST_F(EmailSource, ACancelledRunContactsNothing) {
  run_.ctx().cancel->store(true);
  auto r = run_.call("run_email_source", settings("127.0.0.1", 9, "INBOX"), "mail");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Cancelled);
}

TEST_F(EmailSource, EachStepFailsWithItsOwnPrefix) {
  struct Case {
    const char* name;
    std::string host;
    int port;
    std::string mailbox;
    std::string password;
    bool trusted;
    std::string prefix;
  };
  const Case cases[] = {
      // The server offers no STARTTLS: refused before any LOGIN could expose the password.
      {"no_starttls", "127.0.0.1", peers_->plain_port(), "INBOX", mail_testing::kMailPassword, true,
       "imap connect: the server on port " + std::to_string(peers_->plain_port()) + " does not offer STARTTLS"},
      {"untrusted_certificate", peers_->imaps_address(), 993, "INBOX", mail_testing::kMailPassword, false,
       "imap connect: TLS certificate of " + peers_->imaps_address() + " not accepted"},
      {"password_with_line_break", "127.0.0.1", peers_->starttls_port(), "INBOX", "x\r\nA1 LOGOUT", true,
       "imap login: the password holds a line break"},
      {"unknown_mailbox", "127.0.0.1", peers_->starttls_port(), "Nope", mail_testing::kMailPassword, true,
       "imap select Nope: "},
      // Last: dovecot delays the next login from an address after a failed one.
      {"wrong_password", "127.0.0.1", peers_->starttls_port(), "INBOX", "wrong", true, "imap login: "},
  };
  for (const Case& c : cases) {
    std::optional<testing_util::ScopedEnv> untrust;
    if (!c.trusted) untrust.emplace("SORBEL_CA_CERT", std::nullopt);
    Json s = settings(c.host, c.port, c.mailbox);
    s["password"] = c.password;
    auto r = run_.call("run_email_source", s, "mail");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ErrorKind::Query) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find(mail_testing::kMailPassword), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace sorbel::messaging_testing
