#pragma once
// The IMAP client of the mail bridge (bridge-internal; no engine header).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail_bridge.h"

namespace sorbel::mail_bridge {

// One answer of the server: its lines joined, each announced literal's bytes kept apart (the
// text keeps the "{n}" announcement followed by CRLF where the bytes belong).
struct ImapResponse {
  std::string text;
  std::vector<std::string> literals;
};

struct ImapValue {
  enum Kind { Atom, String, List } kind = Atom;
  std::string text;  // Atom and String (NIL is the atom "NIL")
  std::vector<ImapValue> items;
};

// Reads values (atoms, quoted strings, literals, lists) off an answer's text.
class ImapValueReader {
 public:
  ImapValueReader(std::string_view text, const std::vector<std::string>& literals, std::size_t at)
      : text_(text), literals_(literals), at_(at) {}
  std::optional<ImapValue> value();

 private:
  void skip_spaces();
  std::string_view text_;
  const std::vector<std::string>& literals_;
  std::size_t at_;
  std::size_t next_literal_ = 0;
};

class ImapSession {
 public:
  using Clock = std::chrono::steady_clock;
  using UntaggedHandler = std::function<void(const ImapResponse&)>;

  explicit ImapSession(const ImapConnectRequest& request);
  ~ImapSession();

  // Connect, TLS (993) or greeting + CAPABILITY + STARTTLS (other ports), greeting.
  bool open();
  // Sends one command under a fresh tag and reads up to its tagged answer, handing each
  // untagged answer to `on_untagged`. Nothing on OK; the answer's text after the tag on NO or
  // BAD; the failure text on a broken, silent or stopped connection. Literals over
  // `max_literal` bytes, or over `literal_budget` together, end the command.
  std::optional<std::string> command(std::string_view text, const UntaggedHandler& on_untagged,
                                     std::uint64_t max_literal, std::uint64_t literal_budget);
  void logout();
  const std::string& error() const { return error_; }

 private:
  struct Tls;
  bool stopped() const;
  bool wait_ready(short events, Clock::time_point deadline);
  bool connect_tcp();
  bool start_tls();
  bool fill(Clock::time_point deadline);
  bool send_all(std::string_view bytes);
  bool read_line(std::string& line, Clock::time_point deadline);
  bool read_bytes(std::string& out, std::size_t count, Clock::time_point deadline);
  bool read_response(ImapResponse& response, Clock::time_point deadline, std::uint64_t max_literal,
                     std::uint64_t& literal_budget);

  ImapConnectRequest request_;
  int fd_ = -1;
  std::unique_ptr<Tls> tls_;
  bool tls_on_ = false;
  std::string buffer_;
  std::string error_;
  unsigned tag_counter_ = 0;
};

std::optional<std::uint64_t> announced_literal(std::string_view line);
std::optional<std::uint64_t> imap_number(std::string_view text);
// `text` as an IMAP quoted string ('"' and '\' escaped); absent when it holds CR, LF or NUL.
std::optional<std::string> imap_quoted(std::string_view text);
bool imap_names_equal(std::string_view a, std::string_view b);

}  // namespace sorbel::mail_bridge
