#include "engine/error.h"

#include "engine/base/text.h"

namespace sorbel {

namespace {

// A character of a source file's base name as C libraries print it in their messages.
bool is_source_name_char(char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; }

// The length of " (name.c:123)" starting at `at`, or 0 when none starts there.
std::size_t source_location_at(std::string_view text, std::size_t at) {
  if (text.substr(at, 2) != " (") return 0;
  std::size_t i = at + 2;
  const std::size_t name = i;
  while (i < text.size() && is_source_name_char(text[i])) ++i;
  if (i == name || i >= text.size() || text[i] != '.') return 0;
  const std::size_t ext = ++i;
  while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
  const std::string_view suffix = text.substr(ext, i - ext);
  if (suffix != "c" && suffix != "h" && suffix != "cc" && suffix != "cpp" && suffix != "cxx") return 0;
  if (i >= text.size() || text[i] != ':') return 0;
  const std::size_t digits = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || i >= text.size() || text[i] != ')') return 0;
  return i + 1 - at;
}

}  // namespace

std::string without_source_locations(std::string text) {
  if (text.find(" (") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t n = source_location_at(text, i)) {
      i += n;
      // "connect: (conn.c:7): refused" keeps one colon.
      if (!out.empty() && out.back() == ':' && i < text.size() && text[i] == ':') ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string EngineError::display() const {
  switch (kind_) {
    case ErrorKind::Config: return "config: " + message_;
    case ErrorKind::Unsupported: return "unsupported: " + message_;
    case ErrorKind::Query: return "query: " + message_;
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Other: return message_;
  }
  return message_;
}

}  // namespace sorbel
