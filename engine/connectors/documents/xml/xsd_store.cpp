#include "engine/connectors/documents/xml/xsd_store.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "engine/base/files/file_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/utf8.h"
#include "engine/exec/run_records/store_lock.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStoreName = "xsd-contracts";
// Thousands of accepted schemas fit in a fraction of this.
constexpr std::size_t kMaxXsdStoreBytes = std::size_t{16} << 20;

// The store's text; an empty text when the file does not exist. Only a regular file within
// the size cap is read.
Result<std::string> read_store(const fs::path& path) {
  auto text = read_utf8_text_file(path, kMaxXsdStoreBytes);
  if (text) return std::move(*text);
  if (text.error().code == ENOENT || text.error().code == ENOTDIR) return std::string();
  if (text.error().code == EISDIR) return other_error(fmt::format("{}: read failed", path.string()));
  return other_error(fmt::format("{}: {}", path.string(), text.error().reason));
}

// The next line of `text` at `*pos` without its ending; nullopt at the end of the text (a final
// line feed does not start another line).
std::optional<std::string_view> next_line(std::string_view text, std::size_t* pos) {
  if (*pos >= text.size()) return std::nullopt;
  std::size_t end = text.find('\n', *pos);
  std::string_view line;
  if (end == std::string_view::npos) {
    line = text.substr(*pos);
    *pos = text.size();
  } else {
    line = text.substr(*pos, end - *pos);
    *pos = end + 1;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

fs::path xsd_contracts_path(const fs::path& workspace) { return workspace / ".sorbel" / "xsd_contracts"; }

std::optional<std::string> xsd_uri_refusal(std::string_view uri) {
  if (!is_valid_utf8(uri)) return std::string("--uri must be UTF-8 text");
  for (std::size_t i = 0; i < uri.size();) {
    const Utf8Char ch = utf8_decode_strict(uri, i);
    const char32_t cp = ch.cp;
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || is_unicode_space(cp))
      return std::string("--uri may not contain white space or control characters");
    i += ch.len;
  }
  if (uri.starts_with('#'))
    return std::string("--uri may not begin with \"#\": the store would read it as a comment");
  return std::nullopt;
}

bool is_xsd_fingerprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<XsdContract> parse_contract_line(std::string_view line) {
  std::string_view t = trim_view(line);
  if (t.empty() || t.front() == '#') return std::nullopt;
  std::size_t split = 0;
  while (split < t.size() && !is_ascii_space(t[split])) ++split;
  std::string_view key = t.substr(0, split);
  std::string_view value = trim_view(t.substr(split));
  if (key.empty() || value.empty()) return std::nullopt;
  return XsdContract(std::string(key), std::string(value));
}

std::optional<XsdContract> next_xsd_contract(std::string_view text, std::size_t* pos) {
  while (auto line = next_line(text, pos)) {
    if (auto entry = parse_contract_line(*line)) return entry;
  }
  return std::nullopt;
}

std::vector<std::string> keep_other_contract_lines(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (auto line = next_line(text, &pos)) {
    auto entry = parse_contract_line(*line);
    if (entry && entry->first == key) continue;
    out.emplace_back(*line);
  }
  return out;
}

Result<std::optional<std::string>> update_xsd_contract(const fs::path& workspace,
                                                       std::string_view key, std::string_view value) {
  TRY_ASSIGN(StoreLock lock, acquire_store_lock(workspace, kStoreName));
  fs::path path = xsd_contracts_path(workspace);
  TRY_ASSIGN(std::string text, read_store(path));

  std::optional<std::string> previous;
  std::size_t pos = 0;
  while (auto entry = next_xsd_contract(text, &pos)) {
    if (entry->first == key) {
      previous = std::move(entry->second);
      break;
    }
  }

  std::string content;
  for (const auto& line : keep_other_contract_lines(text, key)) {
    content += line;
    content += '\n';
  }
  content += fmt::format("{} {}\n", key, value);

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return other_error(fmt::format("{}: {}", path.parent_path().string(), ec.message()));

  // A new file of an unpredictable name beside the store, renamed over it: nothing planted at
  // a fixed temporary name is ever written through.
  if (auto placed = write_file_atomically(path, content, true); !placed)
    return other_error(placed.error().message());
  return previous;
}

Result<std::vector<XsdContract>> read_xsd_contracts(const fs::path& workspace) {
  TRY_ASSIGN(std::string text, read_store(xsd_contracts_path(workspace)));
  std::vector<XsdContract> out;
  std::size_t pos = 0;
  while (auto entry = next_xsd_contract(text, &pos)) out.push_back(std::move(*entry));
  return out;
}

}  // namespace sorbel
