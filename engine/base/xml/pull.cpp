#include "engine/base/xml/pull.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sorbel {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Name classes of every byte, looked up once per byte of a name.
enum : std::uint8_t {
  kNameStart = 1,  // may start an XML name
  kNameChar = 2,   // may continue one
};

constexpr std::array<std::uint8_t, 256> make_name_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
    const bool more = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
    t[c] = static_cast<std::uint8_t>((start ? kNameStart : 0) | (more ? kNameChar : 0));
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kNameClass = make_name_classes();

bool has_class(char c, std::uint8_t bits) { return (kNameClass[static_cast<unsigned char>(c)] & bits) != 0; }

// The offset of the first of the bytes `Stops` in data[from, size), or `size`. The scans over tags
// and text pass over every byte of a document, sixteen at a time where the processor allows.
template <char... Stops>
std::size_t find_any_of(const char* data, std::size_t from, std::size_t size) {
  std::size_t i = from;
#if defined(__SSE2__)
  for (; i + 16 <= size; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    __m128i hits = _mm_setzero_si128();
    ((hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, _mm_set1_epi8(Stops)))), ...);
    if (const int mask = _mm_movemask_epi8(hits); mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < size; ++i)
    if (((data[i] == Stops) || ...)) return i;
  return size;
}

bool is_xml_name_start(char c) { return has_class(c, kNameStart); }

bool is_xml_name_char(char c) { return has_class(c, kNameChar); }

bool is_xml_name(std::string_view s) {
  if (s.empty() || !is_xml_name_start(s.front())) return false;
  return std::all_of(s.begin() + 1, s.end(), is_xml_name_char);
}

// A reference name: an XML name, or "#" and digits or letters (checked later by the resolver).
bool is_reference_char(char c) { return is_xml_name_char(c) || c == '#'; }

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

XmlPullReader::XmlPullReader(ReadFn read, std::size_t chunk) : read_(std::move(read)), chunk_(std::max<std::size_t>(chunk, 16)) {}

XmlPullReader::XmlPullReader(std::string_view whole) : chunk_(64 * 1024) {
  read_ = [whole, at = std::size_t{0}](char* dest, std::size_t capacity) mutable -> std::expected<std::size_t, std::string> {
    const std::size_t n = std::min(capacity, whole.size() - at);
    std::memcpy(dest, whole.data() + at, n);
    at += n;
    return n;
  };
}

bool XmlPullReader::fill(std::size_t want) {
  while (available() < want && !eof_) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      consumed_ += pos_;
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    const std::size_t grow = std::max(chunk_, want - old);
    buf_.resize(old + grow);
    auto got = read_(buf_.data() + old, grow);
    if (!got) {
      buf_.resize(old);
      error_ = std::move(got).error();
      eof_ = true;
      return false;
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return true;
}

std::expected<XmlEvent, std::string> XmlPullReader::fail(std::string message) {
  done_ = true;
  error_ = std::move(message);
  return std::unexpected(error_);
}

std::size_t XmlPullReader::find_ahead(std::string_view needle, std::size_t from, std::size_t limit) {
  for (;;) {
    const std::size_t at = buf_.find(needle, pos_ + from);
    if (at != std::string::npos) return at - pos_;
    if (eof_ || available() > limit) return std::string::npos;
    from = available() >= needle.size() ? available() - needle.size() + 1 : 0;
    // What came before a failed read is searched too; the failure ends the input.
    fill(available() + chunk_);
  }
}

std::expected<void, std::string> XmlPullReader::skip_past(std::string_view terminator, std::string_view what) {
  const std::uint64_t start = offset();
  for (;;) {
    const std::size_t at = buf_.find(terminator, pos_);
    if (at != std::string::npos) {
      pos_ = at + terminator.size();
      return {};
    }
    // Keep only what could be the start of a split terminator.
    if (available() >= terminator.size()) pos_ = buf_.size() - (terminator.size() - 1);
    if (eof_) {
      if (!error_.empty()) return std::unexpected(error_);
      return std::unexpected(fmt::format("unterminated {} starting at byte {}", what, start));
    }
    fill(available() + chunk_);
  }
}

std::expected<void, std::string> XmlPullReader::skip_doctype() {
  const std::uint64_t start = offset();
  char quote = 0;
  int depth = 0;
  pos_ += 2;  // "<!"
  for (;;) {
    if (available() == 0 && !fill(1)) return std::unexpected(error_);
    if (available() == 0) return std::unexpected(fmt::format("unterminated document type declaration starting at byte {}", start));
    const char c = buf_[pos_++];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '>' && depth == 0) {
      return {};
    }
  }
}

std::expected<XmlEvent, std::string> XmlPullReader::next() {
  if (done_) {
    if (!error_.empty()) return std::unexpected(error_);
    return XmlEvent{XmlEventKind::End, {}, {}, nullptr};
  }
  if (!started_) {
    started_ = true;
    fill(3);
    if (std::string_view(buf_).substr(pos_).starts_with("\xEF\xBB\xBF")) pos_ += 3;
  }
  for (;;) {
    const bool after_cr = std::exchange(pending_cr_, false);
    if (available() == 0) fill(1);
    if (available() == 0) {
      if (!error_.empty()) return fail(error_);
      done_ = true;
      return XmlEvent{XmlEventKind::End, {}, {}, nullptr};
    }
    if (in_cdata_) return read_cdata();
    const char c = buf_[pos_];
    if (c == '&') return read_reference();
    if (c != '<') {
      pending_cr_ = after_cr;
      auto text = read_text();
      if (!text || !text->text.empty()) return text;
      continue;  // only the LF of a CR LF split between two pieces
    }
    // A plain start or end tag, by far the most common markup, needs no look at the other forms.
    if (available() >= 2 && buf_[pos_ + 1] != '!' && buf_[pos_ + 1] != '?') return read_tag();
    fill(9);
    const std::string_view head = std::string_view(buf_).substr(pos_, 9);
    if (head.starts_with("<!--")) {
      auto skipped = skip_past("-->", "comment");
      if (!skipped) return fail(std::move(skipped).error());
      continue;
    }
    if (head.starts_with("<?")) {
      auto skipped = skip_past("?>", "processing instruction");
      if (!skipped) return fail(std::move(skipped).error());
      continue;
    }
    if (head.starts_with("<![CDATA[")) {
      pos_ += 9;
      in_cdata_ = true;
      return read_cdata();
    }
    if (head.starts_with("<!DOCTYPE")) {
      auto skipped = skip_doctype();
      if (!skipped) return fail(std::move(skipped).error());
      continue;
    }
    if (head.starts_with("<!")) return fail(fmt::format("unknown markup '<!' at byte {}", offset()));
    return read_tag();
  }
}

std::expected<XmlEvent, std::string> XmlPullReader::read_text() {
  const bool after_cr = std::exchange(pending_cr_, false);
  auto markup_at = [this](std::size_t from) {
    const std::size_t at = find_any_of<'<', '&'>(buf_.data(), from, buf_.size());
    return at == buf_.size() ? std::string::npos : at;
  };
  std::size_t end = markup_at(pos_);
  while (end == std::string::npos && !eof_ && available() < chunk_) {
    const std::size_t scanned = available();
    // The text read before a failed read is handed out first (a failed read ends the input); the
    // failure comes with the next event, as it would had the text ended a buffer.
    fill(available() + chunk_);
    end = markup_at(pos_ + scanned);
  }
  if (end == std::string::npos) end = buf_.size();
  std::string_view piece(buf_.data() + pos_, end - pos_);
  pos_ = end;
  if (after_cr && piece.starts_with('\n')) piece.remove_prefix(1);
  if (piece.find('\r') == std::string_view::npos) return XmlEvent{XmlEventKind::Text, {}, piece, nullptr};
  scratch_.clear();
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '\r') {
      scratch_ += piece[i];
      continue;
    }
    scratch_ += '\n';
    if (i + 1 < piece.size() && piece[i + 1] == '\n') ++i;
  }
  // A CR at the very end may have its LF at the start of the next piece.
  pending_cr_ = piece.back() == '\r';
  return XmlEvent{XmlEventKind::Text, {}, scratch_, nullptr};
}

std::expected<XmlEvent, std::string> XmlPullReader::read_cdata() {
  const std::size_t at = find_ahead("]]>", 0, chunk_);
  if (at != std::string::npos) {
    std::string_view piece(buf_.data() + pos_, at);
    pos_ += at + 3;
    in_cdata_ = false;
    return XmlEvent{XmlEventKind::CData, {}, piece, nullptr};
  }
  if (!error_.empty()) return fail(error_);
  if (eof_) return fail("unterminated CDATA section");
  // Hand out what cannot be part of a split "]]>" and keep the rest for the next piece.
  const std::size_t n = available() - 2;
  std::string_view piece(buf_.data() + pos_, n);
  pos_ += n;
  return XmlEvent{XmlEventKind::CData, {}, piece, nullptr};
}

std::expected<XmlEvent, std::string> XmlPullReader::read_reference() {
  constexpr std::size_t kMaxName = 64;
  const std::uint64_t at = offset();
  fill(kMaxName + 2);
  std::size_t i = pos_ + 1;
  const std::size_t stop = std::min(buf_.size(), pos_ + kMaxName + 2);
  while (i < stop && is_reference_char(buf_[i])) ++i;
  if (i == pos_ + 1 || i >= buf_.size() || buf_[i] != ';') {
    if (!error_.empty()) return fail(error_);
    return fail(fmt::format("'&' not followed by a reference name and ';' at byte {}", at));
  }
  std::string_view name(buf_.data() + pos_ + 1, i - pos_ - 1);
  pos_ = i + 1;
  return XmlEvent{XmlEventKind::Reference, name, {}, nullptr};
}

std::expected<XmlEvent, std::string> XmlPullReader::read_tag() {
  const std::uint64_t at = offset();
  // The whole tag must sit in the buffer: find its '>' outside quoted attribute values. Outside
  // quotes the scan stops only at the four bytes that matter; a quoted value is skipped whole.
  std::size_t i = pos_ + 1;
  for (;;) {
    const char* data = buf_.data();
    const std::size_t size = buf_.size();
    i = find_any_of<'>', '<', '"', '\''>(data, i, size);
    if (i < size) {
      const char c = data[i];
      if (c == '>') break;
      if (c == '<') return fail(fmt::format("'<' inside the tag at byte {}", at));
      const void* close = std::memchr(data + i + 1, c, size - i - 1);
      if (close != nullptr) {
        i = static_cast<std::size_t>(static_cast<const char*>(close) - data) + 1;
        continue;
      }
      // The closing quote is not read yet: the value is scanned again from its opening quote.
    }
    const std::size_t rel = i - pos_;
    const std::size_t have = size - pos_;
    if (have > kMaxTagBytes) return fail(fmt::format("tag at byte {} is longer than {} bytes", at, kMaxTagBytes));
    // Bytes that came before a failed read still count: the failure ends the tag only when they
    // do not complete it.
    fill(have + chunk_);
    i = pos_ + rel;
    if (buf_.size() - pos_ == have)
      return fail(error_.empty() ? fmt::format("unexpected end of input inside the tag at byte {}", at) : error_);
  }
  if (i - pos_ > kMaxTagBytes) return fail(fmt::format("tag at byte {} is longer than {} bytes", at, kMaxTagBytes));
  std::string_view tag(buf_.data() + pos_ + 1, i - pos_ - 1);
  pos_ = i + 1;

  if (tag.starts_with('/')) {
    const std::string_view name = trim_right(tag.substr(1));
    // The innermost element's name was checked when it opened.
    if (!open_.empty() && open_.back() == name) {
      name_ = std::move(open_.back());
      open_.pop_back();
      return XmlEvent{XmlEventKind::EndTag, name_, {}, nullptr};
    }
    if (!is_xml_name(name)) return fail(fmt::format("invalid end tag </{}> at byte {}", name, at));
    if (open_.empty()) return fail(fmt::format("end tag </{}> closes no open element at byte {}", name, at));
    if (open_.back() != name) {
      return fail(fmt::format("mismatched end tag </{}>, expected </{}> at byte {}", name, open_.back(), at));
    }
    name_ = std::move(open_.back());
    open_.pop_back();
    return XmlEvent{XmlEventKind::EndTag, name_, {}, nullptr};
  }

  const bool empty = tag.ends_with('/');
  if (empty) tag.remove_suffix(1);
  std::size_t n = 0;
  while (n < tag.size() && !is_space(tag[n])) ++n;
  const std::string_view name = tag.substr(0, n);
  if (!is_xml_name(name)) return fail(fmt::format("invalid tag name '{}' at byte {}", name, at));

  attributes_.clear();
  std::string_view rest = tag.substr(n);
  for (;;) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t k = 0;
    while (k < rest.size() && !is_space(rest[k]) && rest[k] != '=') ++k;
    const std::string_view attr_name = rest.substr(0, k);
    std::size_t j = k;
    while (j < rest.size() && is_space(rest[j])) ++j;
    bool ok = is_xml_name(attr_name) && j < rest.size() && rest[j] == '=';
    if (ok) {
      ++j;
      while (j < rest.size() && is_space(rest[j])) ++j;
      ok = j < rest.size() && (rest[j] == '"' || rest[j] == '\'');
    }
    if (!ok) {
      // A faulty attribute is left out: skip to the next white space outside quotes.
      char q = 0;
      std::size_t s = 0;
      for (; s < rest.size(); ++s) {
        if (q != 0) {
          if (rest[s] == q) q = 0;
        } else if (rest[s] == '"' || rest[s] == '\'') {
          q = rest[s];
        } else if (is_space(rest[s])) {
          break;
        }
      }
      rest.remove_prefix(s);
      continue;
    }
    const char q = rest[j];
    const std::size_t close = rest.find(q, j + 1);
    if (close == std::string_view::npos) break;  // the tag scan found the quotes balanced
    attributes_.push_back({attr_name, rest.substr(j + 1, close - j - 1)});
    rest.remove_prefix(close + 1);
  }

  if (!empty) {
    if (open_.size() >= kMaxDepth) return fail(fmt::format("elements nested deeper than {} at byte {}", kMaxDepth, at));
    open_.emplace_back(name);
  }
  return XmlEvent{empty ? XmlEventKind::EmptyTag : XmlEventKind::StartTag, name, {}, &attributes_};
}

}  // namespace sorbel
