#include "engine/connectors/messaging/email/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <random>
#include <utility>

#include "engine/base/base64_text.h"
#include "engine/base/utf8.h"
#include "engine/connectors/messaging/email/mail_bridge/mail_bridge.h"

namespace sorbel {

namespace {

bool email_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view email_trim(std::string_view s) {
  while (!s.empty() && email_ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && email_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

bool email_has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool email_all_ascii(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Folds white space as it is appended; line breaks are kept and eat the spaces around them.
class EmailHtmlTextOut {
 public:
  void text(std::string_view piece) {
    for (char c : piece) {
      if (email_ascii_space(c)) {
        if (!out_.empty() && out_.back() != '\n') pending_space_ = true;
        continue;
      }
      if (pending_space_) out_.push_back(' ');
      pending_space_ = false;
      out_.push_back(c);
    }
  }
  void line_break() {
    pending_space_ = false;
    out_.push_back('\n');
  }
  std::string finish() {
    while (!out_.empty() && email_ascii_space(out_.back())) out_.pop_back();
    return std::move(out_);
  }

 private:
  std::string out_;
  bool pending_space_ = false;
};

bool email_html_dropped_element(std::string_view tag) {
  return tag == "head" || tag == "style" || tag == "script" || tag == "template";
}

// "=?utf-8?B?...?=" words of at most 45 bytes of text each (whole characters), folded.
std::string email_encoded_words(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    std::size_t take = 0;
    while (take < text.size()) {
      std::size_t len = utf8_sequence_length(static_cast<unsigned char>(text[take]));
      if (len == 0) len = 1;
      if (take + len > 45 && take > 0) break;
      take += len;
    }
    take = std::min(take, text.size());
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + encode_base64(text.substr(0, take)) + "?=";
    text.remove_prefix(take);
  }
  return out;
}

// A header value: as written when it is plain ASCII, else encoded words.
std::string email_header_text(std::string_view text) {
  return email_all_ascii(text) ? std::string(text) : email_encoded_words(text);
}

bool email_display_name_is_atoms(std::string_view name) {
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                    std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string email_mailbox_header(const Mailbox& m) {
  if (m.display_name.empty()) return m.address;
  std::string name;
  if (!email_all_ascii(m.display_name)) {
    name = email_encoded_words(m.display_name);
  } else if (email_display_name_is_atoms(m.display_name)) {
    name = m.display_name;
  } else {
    name = "\"";
    for (char c : m.display_name) {
      if (c == '"' || c == '\\') name.push_back('\\');
      name.push_back(c);
    }
    name.push_back('"');
  }
  return fmt::format("{} <{}>", name, m.address);
}

bool email_address_is_plain(std::string_view address) {
  const std::size_t at = address.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return false;
  if (address.find('@', at + 1) != std::string_view::npos) return false;
  for (char c : address) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
    if (std::string_view("<>()[],;:\"\\").find(c) != std::string_view::npos) return false;
  }
  std::string_view domain = address.substr(at + 1);
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) return false;
  return true;
}

// Lines joined by CRLF whatever ending they had.
std::string email_crlf_lines(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32);
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool email_fits_seven_bit(std::string_view crlf_body) {
  if (!email_all_ascii(crlf_body)) return false;
  std::size_t line = 0;
  for (std::size_t i = 0; i < crlf_body.size(); ++i) {
    const char c = crlf_body[i];
    if (c == '\0') return false;
    if (c == '\r' && i + 1 < crlf_body.size() && crlf_body[i + 1] == '\n') {
      line = 0;
      ++i;
      continue;
    }
    if (++line > 998) return false;
  }
  return true;
}

std::string email_rfc5322_date(std::chrono::system_clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string email_message_id(const Mailbox& from) {
  std::random_device random;
  const std::uint64_t a = (static_cast<std::uint64_t>(random()) << 32) | random();
  const std::uint64_t b = (static_cast<std::uint64_t>(random()) << 32) | random();
  const std::string_view domain = std::string_view(from.address).substr(from.address.find('@') + 1);
  return fmt::format("<{:016x}{:016x}@{}>", a, b, domain);
}

}  // namespace

std::string email_rfc3339(const MailDate& d) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour, d.minute,
                                d.second);
  if (d.offset_minutes == 0) return out + "Z";
  const int magnitude = d.offset_minutes < 0 ? -d.offset_minutes : d.offset_minutes;
  return out + fmt::format("{}{:02}:{:02}", d.offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
}

std::string html_mail_text(const std::vector<HtmlNode>& nodes) {
  EmailHtmlTextOut out;
  if (nodes.empty()) return {};
  // (node, leaving): an element is visited on the way in and again on the way out.
  std::vector<std::pair<int, bool>> stack{{0, false}};
  while (!stack.empty()) {
    auto [index, leaving] = stack.back();
    stack.pop_back();
    const HtmlNode& node = nodes[static_cast<std::size_t>(index)];
    if (leaving) {
      if (node.tag == "p") out.line_break();
      continue;
    }
    if (node.element) {
      if (email_html_dropped_element(node.tag)) continue;
      if (node.tag == "br") out.line_break();
      stack.emplace_back(index, true);
    } else if (index != 0) {
      out.text(node.text);
      continue;
    }
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.emplace_back(*it, false);
  }
  return out.finish();
}

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
  if (email_has_line_break(text)) return std::unexpected(std::string("holds a line break"));
  std::string_view t = email_trim(text);
  if (t.empty()) return std::unexpected(std::string("is empty"));
  Mailbox m;
  std::string_view address = t;
  if (t.back() == '>') {
    const std::size_t open = t.rfind('<');
    if (open == std::string_view::npos) return std::unexpected(std::string("is not an e-mail address"));
    address = t.substr(open + 1, t.size() - open - 2);
    std::string_view name = email_trim(t.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        if (name[i] == '\\' && i + 2 < name.size()) ++i;
        m.display_name.push_back(name[i]);
      }
    } else {
      // An unquoted name with these characters reads as more than one mailbox or a group.
      if (name.find_first_of(",;:<>@\"") != std::string_view::npos)
        return std::unexpected(std::string("is not one mailbox"));
      m.display_name = std::string(name);
    }
  }
  if (address.find(',') != std::string_view::npos || address.find(';') != std::string_view::npos)
    return std::unexpected(std::string("is not one mailbox"));
  if (!email_address_is_plain(address)) return std::unexpected(std::string("is not an e-mail address (local@domain)"));
  m.address = std::string(address);
  return m;
}

std::expected<std::string, std::string> build_plain_message(const PlainMessage& message,
                                                            std::chrono::system_clock::time_point now) {
  if (email_has_line_break(message.subject)) return std::unexpected(std::string("the subject holds a line break"));
  if (!is_valid_utf8(message.subject)) return std::unexpected(std::string("the subject is not UTF-8 text"));
  if (!is_valid_utf8(message.body)) return std::unexpected(std::string("the body is not UTF-8 text"));
  std::string out;
  out += "From: " + email_mailbox_header(message.from) + "\r\n";
  out += "To: " + email_mailbox_header(message.to) + "\r\n";
  out += "Subject: " + email_header_text(message.subject) + "\r\n";
  out += "Date: " + email_rfc5322_date(now) + "\r\n";
  out += "Message-ID: " + email_message_id(message.from) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  const std::string body = email_crlf_lines(message.body);
  if (email_fits_seven_bit(body)) {
    out += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    out += body;
  } else {
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    const std::string encoded = encode_base64(body);
    for (std::size_t i = 0; i < encoded.size(); i += 76) out += encoded.substr(i, 76) + "\r\n";
  }
  if (!out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace sorbel
