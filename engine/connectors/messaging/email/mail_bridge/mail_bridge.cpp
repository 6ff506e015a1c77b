// The mail bridge's table: MIME parsing on gmime and the IMAP session calls.

#include "mail_bridge.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "imap_client.h"

namespace sorbel {

namespace {

using mail_bridge::ImapResponse;
using mail_bridge::ImapSession;
using mail_bridge::ImapValue;
using mail_bridge::ImapValueReader;

// Answers other than FETCH carry no message; a literal in them (a server's alert text) stays small.
constexpr std::uint64_t kSmallAnswerLiterals = 1 << 20;

void gmime_once() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

template <typename T>
struct GObjectPtr {
  T* p = nullptr;
  explicit GObjectPtr(T* q) : p(q) {}
  GObjectPtr(const GObjectPtr&) = delete;
  GObjectPtr& operator=(const GObjectPtr&) = delete;
  ~GObjectPtr() {
    if (p != nullptr) g_object_unref(p);
  }
};

void collect_addresses(InternetAddressList* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  const int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
      if (addr != nullptr && *addr != '\0') out.emplace_back(addr);
    } else if (INTERNET_ADDRESS_IS_GROUP(address)) {
      collect_addresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    }
  }
}

bool is_attachment(GMimeObject* part) {
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(part);
  return disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
}

// The first leaf part that is not an attachment, depth first.
GMimeObject* first_leaf(GMimeObject* object) {
  if (object == nullptr) return nullptr;
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int n = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < n; ++i)
      if (GMimeObject* found = first_leaf(g_mime_multipart_get_part(multipart, i))) return found;
    return nullptr;
  }
  if (GMIME_IS_MESSAGE_PART(object)) return nullptr;
  if (GMIME_IS_PART(object) && !is_attachment(object)) return object;
  return nullptr;
}

std::optional<ParsedMail> parse_message(std::string_view raw) {
  gmime_once();
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
  if (stream.p == nullptr) return std::nullopt;
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.p));
  GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.p, nullptr));
  if (message.p == nullptr) return std::nullopt;

  ParsedMail out;
  collect_addresses(g_mime_message_get_from(message.p), out.from);
  collect_addresses(g_mime_message_get_to(message.p), out.to);
  if (const char* subject = g_mime_message_get_subject(message.p)) out.subject = subject;
  // A Date header that does not read as a date leaves no date.
  if (g_mime_object_get_header(GMIME_OBJECT(message.p), "Date") != nullptr) {
    if (GDateTime* date = g_mime_message_get_date(message.p)) {
      MailDate d;
      d.year = g_date_time_get_year(date);
      d.month = g_date_time_get_month(date);
      d.day = g_date_time_get_day_of_month(date);
      d.hour = g_date_time_get_hour(date);
      d.minute = g_date_time_get_minute(date);
      d.second = g_date_time_get_second(date);
      d.offset_minutes = static_cast<int>(g_date_time_get_utc_offset(date) / G_TIME_SPAN_MINUTE);
      out.date = d;
    }
  }
  GMimeObject* leaf = first_leaf(g_mime_message_get_mime_part(message.p));
  if (leaf != nullptr) {
    GMimeContentType* type = g_mime_object_get_content_type(leaf);
    const bool text = type != nullptr && g_mime_content_type_is_type(type, "text", "*");
    if (text && GMIME_IS_TEXT_PART(leaf)) {
      const bool plain = g_mime_content_type_is_type(type, "text", "plain");
      const bool html = g_mime_content_type_is_type(type, "text", "html");
      out.body_kind = plain ? MailBodyKind::Plain : html ? MailBodyKind::Html : MailBodyKind::Other;
      if (plain || html) {
        if (char* body = g_mime_text_part_get_text(GMIME_TEXT_PART(leaf))) {
          out.body = body;
          g_free(body);
        }
      }
    } else {
      out.body_kind = MailBodyKind::Other;
    }
  }
  return out;
}

ImapOpened imap_open(const ImapConnectRequest& request) {
  auto session = std::make_unique<ImapSession>(request);
  if (!session->open()) return ImapOpened{nullptr, session->error()};
  return ImapOpened{session.release(), {}};
}

std::optional<std::string> imap_login(void* handle, const std::string& user, const std::string& password) {
  auto* session = static_cast<ImapSession*>(handle);
  auto quoted_user = mail_bridge::imap_quoted(user);
  auto quoted_password = mail_bridge::imap_quoted(password);
  if (!quoted_user) return std::string("the user name holds a line break");
  if (!quoted_password) return std::string("the password holds a line break");
  return session->command("LOGIN " + *quoted_user + " " + *quoted_password, {}, kSmallAnswerLiterals, kSmallAnswerLiterals);
}

ImapSelected imap_select(void* handle, const std::string& mailbox) {
  auto* session = static_cast<ImapSession*>(handle);
  auto quoted = mail_bridge::imap_quoted(mailbox);
  if (!quoted) return ImapSelected{std::nullopt, "the mailbox name holds a line break"};
  std::optional<std::uint32_t> exists;
  auto on_untagged = [&](const ImapResponse& r) {
    // "* 120 EXISTS"
    std::string_view t = std::string_view(r.text).substr(2);
    std::size_t space = t.find(' ');
    if (space == std::string_view::npos) return;
    if (!mail_bridge::imap_names_equal(t.substr(space + 1), "EXISTS")) return;
    auto n = mail_bridge::imap_number(t.substr(0, space));
    if (n && *n <= 0xFFFFFFFFu) exists = static_cast<std::uint32_t>(*n);
  };
  if (auto failed = session->command("SELECT " + *quoted, on_untagged, kSmallAnswerLiterals, kSmallAnswerLiterals))
    return ImapSelected{std::nullopt, *failed};
  if (!exists) return ImapSelected{std::nullopt, "the server's answer to SELECT holds no EXISTS count"};
  return ImapSelected{exists, {}};
}

ImapFetched imap_fetch(void* handle, std::uint32_t first, std::uint32_t last, std::uint64_t max_message_bytes,
                       std::uint64_t max_total_bytes) {
  auto* session = static_cast<ImapSession*>(handle);
  struct Found {
    std::uint64_t uid = 0;
    std::string raw;
    std::size_t order = 0;
  };
  // A server may split one message's data over several FETCH answers, and may send answers of
  // its own (flag changes) for other messages: they are merged by sequence number, and only
  // the numbers asked for are kept, each with its body.
  std::map<std::uint64_t, Found> found;
  std::size_t order = 0;
  std::string malformed;
  auto on_untagged = [&](const ImapResponse& r) {
    std::string_view t = std::string_view(r.text).substr(2);
    std::size_t space = t.find(' ');
    if (space == std::string_view::npos) return;
    auto seq = mail_bridge::imap_number(t.substr(0, space));
    std::string_view rest = t.substr(space + 1);
    if (!seq || rest.size() < 5 || !mail_bridge::imap_names_equal(rest.substr(0, 5), "FETCH")) return;
    ImapValueReader reader(r.text, r.literals, 2 + space + 1 + 5);
    auto items = reader.value();
    if (!items || items->kind != ImapValue::List) {
      malformed = "the server's FETCH answer for message " + std::to_string(*seq) + " could not be read";
      return;
    }
    if (*seq < first || *seq > last) return;
    bool has_body = false;
    std::optional<std::uint64_t> uid;
    std::string body;
    for (std::size_t i = 0; i + 1 < items->items.size(); i += 2) {
      const ImapValue& name = items->items[i];
      const ImapValue& value = items->items[i + 1];
      if (mail_bridge::imap_names_equal(name.text, "UID") && value.kind == ImapValue::Atom) {
        uid = mail_bridge::imap_number(value.text);
      } else if (mail_bridge::imap_names_equal(name.text, "BODY[]")) {
        has_body = true;
        if (value.kind == ImapValue::String) body = value.text;
      }
    }
    if (!has_body && !uid) return;  // a flag change, nothing of what was asked
    auto [it, fresh] = found.try_emplace(*seq);
    if (fresh) it->second.order = order++;
    if (uid) it->second.uid = *uid;
    if (has_body) it->second.raw = std::move(body);
  };
  const std::string text = "FETCH " + std::to_string(first) + ":" + std::to_string(last) + " (UID BODY[])";
  ImapFetched out;
  if (auto failed = session->command(text, on_untagged, max_message_bytes, max_total_bytes)) {
    out.error = *failed;
    return out;
  }
  if (!malformed.empty()) {
    out.error = malformed;
    return out;
  }
  std::vector<Found*> ordered;
  for (auto& entry : found) ordered.push_back(&entry.second);
  std::sort(ordered.begin(), ordered.end(), [](const Found* a, const Found* b) { return a->order < b->order; });
  for (Found* f : ordered) out.messages.push_back(ImapMessage{f->uid, std::move(f->raw)});
  return out;
}

void imap_logout(void* handle) { static_cast<ImapSession*>(handle)->logout(); }

void imap_close(void* handle) { std::unique_ptr<ImapSession> owned(static_cast<ImapSession*>(handle)); }

}  // namespace
}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_mail() {
  static const sorbel::MailBridge table{&sorbel::parse_message, &sorbel::imap_open,  &sorbel::imap_login,
                                        &sorbel::imap_select,   &sorbel::imap_fetch, &sorbel::imap_logout,
                                        &sorbel::imap_close};
  return &table;
}
