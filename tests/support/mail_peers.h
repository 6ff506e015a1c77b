/*
 * Builds a temporary folder with a maildir, a password file and a certificate, and runs two
 * dovecot instances and two SMTP processes from it. The first call of MailPeers::shared() does all
 * this through start(); later calls return the same object, and an atexit handler stops the
 * servers and removes the folder. The mail is written once, while addresses, certificate and ports
 * are chosen anew in each of up to six attempts. The SMTP processes append JSON lines to one log,
 * which smtp_records() reads back.
 */
#pragma once
// Mail servers for the e-mail stage tests, started once per test program and stopped by pid at
// its end: dovecot (IMAP with STARTTLS on a free loopback port, implicit TLS on port 993 of an
// address of its own in 127.0.0.0/8, a second instance without TLS), and an aiosmtpd server
// run by Debian's /usr/bin/python3 (STARTTLS on a free port, implicit TLS on port 465 of an
// address of its own). One self-signed certificate names every address; tests trust it through
// SORBEL_CA_CERT.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alert_peers.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/private_server_process.h"

namespace sorbel::mail_testing {

namespace fs = std::filesystem;

// Also the name of the mail user's folder: dovecot expands home/%u from the login, giving
// home/mailer, where the fixtures are written.
inline constexpr const char* kMailUser = "mailer";
// Quote and backslash: the login must send both escaped inside its quoted string.
inline constexpr const char* kMailPassword = "pa\"ss\\word";
// The SMTP script compares against its own byte literals of this login and password, so a change
// here needs the same change in its authenticator().
inline constexpr const char* kSmtpUser = "alerts";
inline constexpr const char* kSmtpPassword = "s3cret pass";

// True when something could bind `address`:`port` just now.
inline bool mail_address_free(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Without this, connections of an earlier server still in TIME_WAIT could make a port that has
  // no listener look taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  // Every bind error counts as not free, including the refusal of a port below 1024 to a process
  // without the privilege for it.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Makes a full TCP connection and closes it without sending a byte. It takes an address because
// the implicit TLS servers do not listen on 127.0.0.1.
inline bool mail_port_accepts(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Makes 300 tries 50 ms apart, so a port that keeps refusing gives false after about 15 seconds.
// True says only that somebody answers, not that it is the server just started.
inline bool mail_wait_port(const std::string& address, int port) {
  for (int i = 0; i < 300; ++i) {
    if (mail_port_accepts(address, port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The pause gives a server that could not bind its port time to exit, so that running() does not
// catch it in its last moments.
inline bool mail_still_running(testing_peers::ServerProcess& server) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return server.running();
}

// An address in 127.0.0.0/8 where `port` is free, from `first` on.
inline std::string mail_free_address(int port, int first) {
  for (int last = first; last < first + 60; ++last) {
    std::string address = "127.0.0." + std::to_string(last);
    if (mail_address_free(address, port)) return address;
  }
  // Empty means that none of the 60 addresses was free; start() then tries again from another
  // random point.
  return {};
}

// A message file of a maildir fixture; `\n` lines become CRLF.
inline std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The input must have bare \n line ends: a \r\n already there would become \r\r\n.
    if (c == '\n') out += "\r\n";
    else out.push_back(c);
  }
  return out;
}

// The INBOX fixture, in mailbox order.
inline std::vector<std::string> mail_inbox_messages() {
  // Each message holds its own parsing cases: an encoded subject and a comma inside a quoted name,
  // a group address, HTML without a plain part, and a multipart message without a Date. The
  // offsets matter too: 23:30 -0500 on 6 March is 04:30 UTC on 7 March, and 10:00 +0130 is 08:30
  // UTC.
  return {
      crlf("From: Ann Example <ann@example.com>\n"
           "To: \"Bob, Jr.\" <bob@example.com>, carol@example.org\n"
           "Subject: =?utf-8?B?R3LDvMOfZQ==?= from Ann\n"
           "Date: Tue, 05 Mar 2024 09:04:07 +0000\n"
           "Content-Type: text/plain; charset=iso-8859-1\n"
           "Content-Transfer-Encoding: quoted-printable\n"
           "\n"
           "Caf=E9 at noon.\n"),
      crlf("From: dan@example.com\n"
           "To: Team: erin@example.com, frank@example.com;\n"
           "Subject: offset\n"
           "Date: Wed, 06 Mar 2024 23:30:00 -0500\n"
           "\n"
           "plain\n"),
      crlf("From: web@example.com\n"
           "To: gil@example.com\n"
           "Subject: html only\n"
           "Date: Thu, 07 Mar 2024 10:00:00 +0130\n"
           "MIME-Version: 1.0\n"
           "Content-Type: text/html; charset=utf-8\n"
           "\n"
           "<html><head><title>T</title><style>p { color: red }</style></head>\n"
           "<body><p>Hello   <b>there</b>,</p><!-- hidden --><script>var x=1;</script>"
           "line one<br>line&nbsp;two &amp; &#8364;5</body></html>\n"),
      crlf("From: alt@example.com\n"
           "Subject: alternative\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/alternative; boundary=\"b1\"\n"
           "\n"
           "--b1\n"
           "Content-Type: text/plain; charset=utf-8\n"
           "\n"
           "the plain part\n"
           "--b1\n"
           "Content-Type: text/html; charset=utf-8\n"
           "\n"
           "<p>the html part</p>\n"
           "--b1--\n"),
  };
}

// In implicit mode the event loop does the TLS outside the SMTP object, which therefore gets no
// tls_context and must not insist on STARTTLS before a login; for the same reason the logged "tls"
// value comes from the mode there. Refused logins are recorded as well, with "ok" false.
inline constexpr const char* kMailSmtpScript = R"PY(
import asyncio, json, ssl, sys
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

log_path, host, port, mode, cert, key = sys.argv[1:7]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)

def record(entry):
    with open(log_path, "a") as f: f.write(json.dumps(entry) + "\n")

class Handler:
    async def handle_DATA(self, server, session, envelope):
        record({"kind": "message", "tls": mode == "implicit" or session.ssl is not None,
                "port": int(port), "mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                "content": envelope.content.decode("utf-8", "replace")})
        return "250 OK"

def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword) and auth_data.login == b"alerts"
          and auth_data.password == b"s3cret pass")
    record({"kind": "auth", "mechanism": mechanism, "ok": ok})
    return AuthResult(success=ok)

def factory():
    if mode == "implicit":
        return SMTP(Handler(), hostname="sorbel-test", authenticator=authenticator,
                    auth_require_tls=False)
    return SMTP(Handler(), hostname="sorbel-test", tls_context=ctx, require_starttls=True,
                authenticator=authenticator)

loop = asyncio.new_event_loop()
asyncio.set_event_loop(loop)
loop.run_until_complete(loop.create_server(factory, host, int(port),
                                           ssl=ctx if mode == "implicit" else None))
loop.run_forever()
)PY";

// Owns the folder and the four server processes. The ports and addresses are of use only while
// failure() is empty.
class MailPeers {
 public:
  // The one set of servers of this test program, started on first use.
  static MailPeers& shared() {
    // The initializer runs once even when start() fails, so a failure is kept for the whole
    // program and not tried again.
    static MailPeers* peers = [] {
      auto* p = new MailPeers();  // lives to the end of the program; stopped by atexit
      p->start();
      // Registered after start() has returned; by the time the handler runs, the static is set and
      // shared() only returns it.
      std::atexit([] { shared().stop(); });
      return p;
    }();
    return *peers;
  }

  // Empty when all four servers came up, otherwise the reason the last attempt failed. Check it
  // before using any other getter.
  const std::string& failure() const { return failure_; }
  fs::path dir() const { return dir_; }
  fs::path certificate() const { return dir_ / "cert.pem"; }
  int starttls_port() const { return imap_port_; }
  int plain_port() const { return plain_imap_port_; }
  // The port here is fixed at 993, and at 465 for smtps_address(), so the address is what keeps
  // test programs running at once apart.
  const std::string& imaps_address() const { return imaps_address_; }
  int smtp_port() const { return smtp_port_; }
  const std::string& smtps_address() const { return smtps_address_; }
  fs::path smtp_log() const { return dir_ / "smtp.log"; }

  // The messages the SMTP servers received (both write one log), oldest first.
  std::vector<nlohmann::json> smtp_records() const {
    // Entries of kind "auth" stand between those of kind "message", so a caller has to select by
    // "kind".
    std::vector<nlohmann::json> out;
    std::istringstream lines(alert_testing::peer_file_text(smtp_log()));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The servers can keep running: the script opens the log anew in append mode for each record, so
  // the next one starts the emptied file.
  void clear_smtp_log() { std::ofstream(smtp_log(), std::ios::trunc); }

 private:
  void start() {
    // A writable array, since mkdtemp puts the chosen name in place of the X characters.
    char pattern[] = "/tmp/sorbel-mail-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      failure_ = "mkdtemp failed";
      return;
    }
    // Set only once the folder exists, so that stop() has nothing to remove after a failed
    // mkdtemp.
    dir_ = pattern;
    // dovecot reads the mail as an unprivileged user, which must pass through this folder.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // Done before the loop because the mail depends on no address or port, and all attempts can
    // share it.
    write_mail_fixtures();
    // Other test programs (and other shards of this one) pick addresses too: a random start
    // makes a clash rare, and a listener that loses the race moves to other addresses.
    std::random_device random;
    for (int attempt = 0; attempt < 6; ++attempt) {
      failure_.clear();
      imaps_address_ = mail_free_address(993, 20 + static_cast<int>(random() % 170));
      smtps_address_ = mail_free_address(465, 20 + static_cast<int>(random() % 170));
      if (imaps_address_.empty() || smtps_address_.empty()) {
        failure_ = "no loopback address with port 993 or 465 free";
        continue;
      }
      // Must follow the choice of addresses, which the certificate names, and precede the servers,
      // which load it. A failure ends start() at once, since other addresses would not help
      // openssl; no server is running at this point.
      if (!make_certificate()) return;
      imap_port_ = testing_peers::free_loopback_port();
      // A failed start_dovecot() has stopped its own server and the others are not started yet, so
      // no stop_servers() is needed here.
      if (!start_dovecot(dovecot_, "tls", true, imap_port_)) continue;
      plain_imap_port_ = testing_peers::free_loopback_port();
      smtp_port_ = testing_peers::free_loopback_port();
      // The chain ends at the first server that fails, which leaves that server's message in
      // failure_.
      if (start_dovecot(plain_dovecot_, "plain", false, plain_imap_port_) &&
          start_smtp(smtp_, "127.0.0.1", smtp_port_, "starttls") &&
          start_smtp(smtps_, smtps_address_, 465, "implicit"))
        return;
      // Some of the four may be up; they have to go before the next attempt starts the same
      // objects again.
      stop_servers();
    }
  }

  bool make_certificate() {
    if (alert_testing::run_peer_program(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
             "-nodes", "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(), "-days", "2",
             "-subj", "/CN=127.0.0.1", "-addext",
             "subjectAltName=IP:127.0.0.1,IP:" + imaps_address_ + ",IP:" + smtps_address_},
            dir_ / "openssl.out") != 0) {
      failure_ = "openssl req failed";
      return false;
    }
    return true;
  }

  // Also called when only some servers were started, so it reaches ones that never ran or were
  // stopped already.
  void stop_servers() {
    dovecot_.stop();
    plain_dovecot_.stop();
    smtp_.stop();
    smtps_.stop();
  }

  void stop() {
    stop_servers();
    std::error_code ec;
    // The servers are stopped first because their logs lie in this folder. The error_code form
    // keeps a failed removal from throwing inside the atexit handler, which would terminate the
    // program.
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // Index 3 gives the name 1700000003.P1Q3.sorbel:2, where nothing after "2," means no flags, so
  // the message counts as unread. The index must be unique within a folder.
  void write_message(const fs::path& maildir, int index, const std::string& text) {
    // Named by time so that dovecot numbers them in this order.
    alert_testing::write_peer_file(
        maildir / "cur" / (std::to_string(1700000000 + index) + ".P1Q" + std::to_string(index) + ".sorbel:2,"),
        text);
  }

  void write_mail_fixtures() {
    const fs::path maildir = dir_ / "home" / kMailUser / "Maildir";
    // The empty name is the INBOX itself; a leading dot marks a subfolder in the maildir layout,
    // so .Big appears as Big. Nothing is written to .Empty.
    for (const char* folder : {"", ".Big", ".Empty"})
      for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / folder / sub);
    int index = 0;
    for (const std::string& text : mail_inbox_messages()) write_message(maildir, ++index, text);
    // Message 7 has the subject "message 7" and the body "body 7", so a test can tell from the
    // content which ones it got.
    for (int i = 1; i <= 120; ++i) {
      write_message(maildir / ".Big", i,
                    crlf("From: bulk@example.com\nTo: " + std::string(kMailUser) +
                         "@example.com\nSubject: message " + std::to_string(i) + "\n\nbody " + std::to_string(i) +
                         "\n"));
    }
    // Has to come after the last message is written: the owner must match the uid and gid of the
    // userdb entry in start_dovecot(), under which dovecot opens the mail.
    alert_testing::run_peer_program({"/bin/chown", "-R", "65534:65534", (dir_ / "home").string()},
                                    dir_ / "chown.out");
    // The quote and backslash stand here as they are, without escapes. A colon in the password
    // would end the field, as colons separate the fields of this file.
    alert_testing::write_peer_file(dir_ / "passwd", std::string(kMailUser) + ":{PLAIN}" + kMailPassword + "\n");
  }

  bool start_dovecot(testing_peers::ServerProcess& server, const std::string& name, bool tls, int port) {
    // A folder for each instance, because two running dovecots cannot share base_dir and
    // state_dir.
    const fs::path base = dir_ / ("dovecot-" + name);
    fs::create_directories(base / "state");
    // A "<" before a path makes dovecot read the value from that file. Port 0 turns off the imaps
    // listener of the instance without TLS, which would otherwise take its default port. With
    // auth_failure_delay = 0 a refused login is answered without the usual wait.
    std::string config =
        "base_dir = " + (base / "run").string() + "\n" + "state_dir = " + (base / "state").string() + "\n" +
        "log_path = " + (base / "dovecot.log").string() + "\n" +
        "protocols = imap\nlisten = 127.0.0.1\n"
        "default_login_user = dovenull\ndefault_internal_user = dovecot\n"
        "auth_failure_delay = 0\nfirst_valid_uid = 1\nmail_location = maildir:~/Maildir\nauth_mechanisms = plain login\n" +
        (tls ? "ssl = required\ndisable_plaintext_auth = yes\nssl_cert = <" + certificate().string() +
                   "\nssl_key = <" + (dir_ / "key.pem").string() + "\n"
             : std::string("ssl = no\ndisable_plaintext_auth = no\n")) +
        "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + (dir_ / "passwd").string() +
        "\n}\n" + "userdb {\n  driver = static\n  args = uid=65534 gid=65534 home=" + (dir_ / "home").string() +
        "/%u\n}\n" + "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
        std::to_string(port) + "\n  }\n" +
        (tls ? "  inet_listener imaps {\n    address = " + imaps_address_ + "\n    port = 993\n    ssl = yes\n  }\n"
             : std::string("  inet_listener imaps {\n    port = 0\n  }\n")) +
        "}\n";
    alert_testing::write_peer_file(base / "dovecot.conf", config);
    // With -F dovecot stays in the foreground, so the process started here is the server itself;
    // one that went to the background would look ended to mail_still_running().
    std::string error = server.start("/usr/sbin/dovecot", {"-F", "-c", (base / "dovecot.conf").string()},
                                     base / "dovecot.out", dir_);
    // The ports may answer for a server of another program that won a race for them: ours must
    // still be running a moment later.
    if (!error.empty() || !mail_wait_port("127.0.0.1", port) || (tls && !mail_wait_port(imaps_address_, 993)) ||
        !mail_still_running(server)) {
      // Frees whatever ports it did bind before the next attempt.
      server.stop();
      failure_ = "dovecot (" + name + ") did not start: " + error + " " +
                 alert_testing::peer_file_text(base / "dovecot.out") +
                 alert_testing::peer_file_text(base / "dovecot.log");
      return false;
    }
    return true;
  }

  // Runs once for each mode; both processes share the script and the log, but each has its own
  // output file. The arguments must keep the order in which the script unpacks sys.argv[1:7].
  bool start_smtp(testing_peers::ServerProcess& server, const std::string& host, int port, const std::string& mode) {
    alert_testing::write_peer_file(dir_ / "smtp_peer.py", kMailSmtpScript);
    std::string error = server.start("/usr/bin/python3",
                                     {(dir_ / "smtp_peer.py").string(), smtp_log().string(), host,
                                      std::to_string(port), mode, certificate().string(),
                                      (dir_ / "key.pem").string()},
                                     dir_ / ("smtp-" + mode + ".out"), dir_);
    if (!error.empty() || !mail_wait_port(host, port) || !mail_still_running(server)) {
      server.stop();
      failure_ = "smtp peer (" + mode + ") did not start: " + error +
                 alert_testing::peer_file_text(dir_ / ("smtp-" + mode + ".out"));
      return false;
    }
    return true;
  }

  fs::path dir_;
  // Cleared at the start of each attempt, so an earlier failure does not outlast a later success.
  std::string failure_;
  std::string imaps_address_;
  std::string smtps_address_;
  int imap_port_ = 0;
  int plain_imap_port_ = 0;
  int smtp_port_ = 0;
  // These four are reused from one attempt to the next, so each must be stopped before it is
  // started again.
  testing_peers::ServerProcess dovecot_;
  testing_peers::ServerProcess plain_dovecot_;
  testing_peers::ServerProcess smtp_;
  testing_peers::ServerProcess smtps_;
};

}  // namespace sorbel::mail_testing
