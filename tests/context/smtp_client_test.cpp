// The SMTP client's own guards: its time limits against a server that never speaks, and the
// refusals made before anything is sent. Delivery itself is tested with the alert channels.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/context/http/agent.h"
#include "engine/context/policy.h"
#include "engine/context/smtp_client.h"
#include "policy_test_support.h"

namespace sorbel {
namespace {

// A loopback socket that accepts connections (through its backlog) and never says a word.
class SilentSmtpListener {
 public:
  SilentSmtpListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentSmtpListener() { ::close(fd_); }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

SmtpSend loopback_smtp_send(std::uint16_t port) {
  SmtpSend send;
  send.host = "127.0.0.1";
  send.port = port;
  send.envelope_from = "alerts@example.com";
  send.envelope_to = {"ops@example.com"};
  send.message = "Subject: t\r\n\r\nbody\r\n";
  return send;
}

TEST(SmtpClient, AServerThatNeverGreetsEndsWithinTheExchangeLimit) {
  SilentSmtpListener silent;
  SmtpSend send = loopback_smtp_send(silent.port());
  send.exchange_limit_ms = 1000;
  // The backstop far away: only the per-exchange limit can end this send.
  send.total_limit_ms = 600'000;
  auto sent = send_smtp_mail(send);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().starts_with("Timeout was reached")) << sent.error();
}

TEST(SmtpClient, RefusesHostsAndAddressesThatWouldChangeTheConversation) {
  struct Case {
    std::string host, from, to, error;
  };
  const Case cases[] = {
      {"evil.example.com/x@mail.example.com", "a@example.com", "b@example.com",
       "smtp host evil.example.com/x@mail.example.com is not a host name"},
      {"", "a@example.com", "b@example.com", "smtp host  is not a host name"},
      {"127.0.0.1", "a@example.com>\r\nRCPT TO:<c@example.com", "b@example.com",
       "smtp address \"a@example.com>\\r\\nRCPT TO:<c@example.com\" has a line break"},
      {"127.0.0.1", "a@example.com", "b@example.com\n", "smtp address \"b@example.com\\n\" has a line break"},
  };
  for (const Case& c : cases) {
    SmtpSend send = loopback_smtp_send(9);
    send.host = c.host;
    send.envelope_from = c.from;
    send.envelope_to = {c.to};
    auto sent = send_smtp_mail(send);
    ASSERT_FALSE(sent.has_value()) << c.error;
    EXPECT_EQ(sent.error(), c.error);
  }
}

TEST(SmtpClient, TheNetworkAllowListHoldsForMail) {
  policy_testing::PolicyScratch dir;
  auto ops = dir.write("ops.yaml", "network:\n  allowedDomains: [example.com]\n");
  policy_testing::PolicyEnv env(ops.string(), std::nullopt);
  install_policy_http_hooks();
  SilentSmtpListener silent;
  auto sent = send_smtp_mail(loopback_smtp_send(silent.port()));
  set_http_policy_hooks(allow_all_http_policy_hooks());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "policy: 127.0.0.1 is outside every allowed domain, so this request was not sent");
}

}  // namespace
}  // namespace sorbel
