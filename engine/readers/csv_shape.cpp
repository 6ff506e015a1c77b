#include "engine/readers/csv_shape.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <glob.h>
#include <fstream>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "engine/base/sql/lexer.h"
#include "engine/base/sql/text.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"
#include "engine/doc/node_props.h"

namespace sorbel {

namespace {

constexpr std::size_t kMaxHeaderBytes = 16 * 1024 * 1024;
constexpr std::size_t kShownRecordBytes = 200;

// First character (UTF-8 sequence) of a text, or `fallback` when the text is absent or empty.
std::string first_char_or(const std::optional<std::string>& text, std::string_view fallback) {
  if (!text || text->empty()) return std::string(fallback);
  return text->substr(0, utf8_decode(*text, 0).len);
}

// Counts fields while records are fed in pieces; a record ends at a line feed outside quotes.
class FieldCounter {
 public:
  FieldCounter(std::string_view delim, std::string_view quote) : delim_(delim), quote_(quote) {}

  // Feeds the text at `at` and returns how many bytes it took: past the delimiter or quote
  // that starts there, or one byte.
  std::size_t feed(std::string_view text, std::size_t at) {
    if (!quote_.empty() && text.substr(at, quote_.size()) == quote_) {
      in_quote_ = !in_quote_;  // a doubled quote inside a field closes and reopens it
      return quote_.size();
    }
    if (!in_quote_ && !delim_.empty() && text.substr(at, delim_.size()) == delim_) {
      ++fields_;
      return delim_.size();
    }
    return 1;
  }
  bool in_quote() const { return in_quote_; }
  std::size_t fields() const { return fields_ + 1; }
  void reset() {
    fields_ = 0;
    in_quote_ = false;
  }

 private:
  std::string_view delim_, quote_;
  std::size_t fields_ = 0;
  bool in_quote_ = false;
};

// A read_csv_auto(...) call's arguments, as the stage's SQL wrote them.
struct CsvReadCall {
  std::string path;
  std::string delim = ",";
  std::string quote = "\"";
  std::uint64_t skip = 0;
  bool header = true;
};

std::string literal_body(std::string_view sql, const SqlToken& t) {
  std::string_view inner = sql.substr(t.inside, t.end - t.inside - t.close.size());
  return replaced_all(std::string(inner), "''", "'");
}

// The first read_csv_auto call of `sql`: its quoted path and the options that decide where
// fields and records end. None when there is none, or its path is no plain literal.
std::optional<CsvReadCall> first_csv_read_call(std::string_view sql) {
  std::vector<SqlToken> tokens;
  for (const SqlToken& t : sql_tokens(sql))
    if (t.kind != SqlTokenKind::Space && !is_sql_comment(t.kind)) tokens.push_back(t);
  auto text = [&](std::size_t i) { return sql.substr(tokens[i].begin, tokens[i].end - tokens[i].begin); };
  for (std::size_t i = 0; i + 2 < tokens.size(); ++i) {
    if (tokens[i].kind != SqlTokenKind::Word || ascii_lower(text(i)) != "read_csv_auto" || text(i + 1) != "(")
      continue;
    if (tokens[i + 2].kind != SqlTokenKind::String || !tokens[i + 2].closed) return std::nullopt;
    CsvReadCall call;
    call.path = literal_body(sql, tokens[i + 2]);
    int depth = 0;
    for (std::size_t j = i + 3; j < tokens.size(); ++j) {
      const std::string_view tok = text(j);
      if (tok == "(" || tok == "{" || tok == "[") ++depth;
      if (tok == ")" || tok == "}" || tok == "]") {
        if (depth == 0) break;
        --depth;
      }
      if (depth != 0 || tok != "," || j + 3 >= tokens.size() || text(j + 2) != "=") continue;
      const std::string name = ascii_lower(text(j + 1));
      const SqlToken& value = tokens[j + 3];
      const std::string word = value.kind == SqlTokenKind::String ? literal_body(sql, value)
                                                                  : ascii_lower(text(j + 3));
      if (name == "delim" || name == "sep") call.delim = word;
      if (name == "quote") call.quote = word;
      if (name == "header") call.header = word != "false" && word != "0";
      if (name == "skip") call.skip = std::strtoull(word.c_str(), nullptr, 10);
    }
    return call;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> csv_header_line(const Json& props) {
  auto path = json_get_string(props, "path");
  if (!path || path->empty()) return std::nullopt;
  if (path->find_first_of("*?[") != std::string::npos) return std::nullopt;
  if (!prop_bool(props, "hasHeader", true)) return std::nullopt;
  if (auto e = json_get_string(props, "encoding"); e && !e->empty()) {
    std::string lower = ascii_lower(*e);
    if (lower != "utf-8" && lower != "utf8") return std::nullopt;
  }
  // Only the header line is read: a multi-gigabyte file must not be loaded (or even scanned)
  // at planning time. Lines are split on raw '\n' bytes before the invalid-byte repair, which
  // gives the same text as repairing the whole file: a '\n' is never part of a sequence.
  // Only a regular file: the header of a named pipe is part of the stream the run reads once.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::uint64_t skip = value_as_u64(find_prop(props, "skipLines")).value_or(0);
  for (std::uint64_t index = 0; index < skip; ++index) {
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (in.eof() || in.bad()) return std::nullopt;
  }
  std::string bytes;
  std::streambuf* buf = in.rdbuf();
  if (buf->sgetc() == std::char_traits<char>::eof()) return std::nullopt;
  for (int c = buf->sbumpc(); c != std::char_traits<char>::eof() && c != '\n'; c = buf->sbumpc()) {
    // A header longer than this is no header: the read goes to DuckDB as written.
    if (bytes.size() >= kMaxHeaderBytes) return std::nullopt;
    bytes.push_back(static_cast<char>(c));
  }
  std::string_view raw(bytes);
  if (skip == 0 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
  if (raw.ends_with('\r')) raw.remove_suffix(1);
  return utf8_lossy_by_shape(raw);
}

std::size_t csv_field_count(std::string_view record, std::string_view delim, std::string_view quote) {
  FieldCounter counter(delim, quote);
  for (std::size_t at = 0; at < record.size();) at += counter.feed(record, at);
  return counter.fields();
}

namespace {

constexpr std::size_t kSampledLines = 100;
constexpr std::size_t kSampledBytes = 1024 * 1024;
constexpr std::size_t kCheckedFiles = 256;

bool is_glob(std::string_view path) { return path.find_first_of("*?[") != std::string_view::npos; }

// The local files a path names: the file itself, or those a glob matches (in name order, the
// first 256). None but regular files.
std::vector<std::string> csv_files_of(const std::string& path) {
  std::vector<std::string> files;
  std::error_code ec;
  if (!is_glob(path)) {
    if (std::filesystem::is_regular_file(path, ec)) files.push_back(path);
    return files;
  }
  glob_t found{};
  if (::glob(path.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc && files.size() < kCheckedFiles; ++i)
      if (std::filesystem::is_regular_file(found.gl_pathv[i], ec)) files.emplace_back(found.gl_pathv[i]);
  }
  ::globfree(&found);
  return files;
}

// The first line of a file after `skip` lines (its header, or its first row) and up to `more`
// lines after it, within 1 MiB: without a byte-order mark and trailing carriage returns. Empty
// when the file has no line there, or a first line longer than 16 MiB.
std::vector<std::string> csv_first_lines(const std::string& path, std::uint64_t skip, std::size_t more) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  for (std::uint64_t index = 0; index < skip; ++index) {
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    if (in.eof() || in.bad()) return lines;
  }
  std::size_t bytes = 0;
  std::string line;
  std::streambuf* buf = in.rdbuf();
  if (buf->sgetc() == std::char_traits<char>::eof()) return lines;
  while (lines.size() <= more) {
    line.clear();
    int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) break;
    for (; c != std::char_traits<char>::eof() && c != '\n'; c = buf->sbumpc()) {
      const std::size_t cap = lines.empty() ? kMaxHeaderBytes : kSampledBytes;
      if (line.size() >= cap) return lines;
      line.push_back(static_cast<char>(c));
    }
    std::string_view raw(line);
    if (lines.empty() && skip == 0 && raw.starts_with("\xEF\xBB\xBF")) raw.remove_prefix(3);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    bytes += raw.size();
    lines.emplace_back(raw);
    if (bytes > kSampledBytes) break;
  }
  return lines;
}

struct DelimiterChoice {
  std::optional<std::string> delim;
  std::optional<std::string> refusal;
};

// The delimiter of one file's first lines: of ",", ";", "\t" and "|", the one that splits the
// first line into two fields or more; of several, the one the most of the lines after it agree
// with (as many fields), then the one of more fields, as DuckDB's own guess weighs them. Two
// alike on both leave no choice: the refusal names them.
DelimiterChoice file_delimiter(const std::string& path, const std::vector<std::string>& lines, std::string_view quote) {
  struct Scored {
    std::string_view delim;
    std::size_t agreeing = 0, fields = 0;
  };
  std::vector<Scored> scored;
  for (std::string_view candidate : std::array<std::string_view, 4>{",", ";", "\t", "|"}) {
    const std::size_t fields = csv_field_count(lines.front(), candidate, quote);
    if (fields < 2) continue;
    Scored s{candidate, 0, fields};
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (!lines[i].empty() && csv_field_count(lines[i], candidate, quote) == fields) ++s.agreeing;
    scored.push_back(s);
  }
  if (scored.empty()) return {};
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    return a.agreeing != b.agreeing ? a.agreeing > b.agreeing : a.fields > b.fields;
  });
  if (scored.size() > 1 && scored[0].agreeing == scored[1].agreeing && scored[0].fields == scored[1].fields) {
    const auto shown = [](std::string_view d) { return d == "\t" ? std::string("\\t") : std::string(d); };
    return {std::nullopt,
            fmt::format("the CSV file '{}' has a first line that both '{}' and '{}' split into {} fields, and its "
                        "rows agree with both alike: set the delimiter the file is written with",
                        path, shown(scored[0].delim), shown(scored[1].delim), scored[0].fields)};
  }
  return {std::string(scored[0].delim), std::nullopt};
}

// The delimiter a read gives DuckDB, read from the first lines of every file its path names:
// the one they agree on. Nothing when the node names a delimiter, when a file cannot say, or
// when the files differ (DuckDB's own guess then stands, and refuses files of other columns).
DelimiterChoice csv_delimiter_choice(const Json& props) {
  if (auto d = json_get_string(props, "delimiter"); d && !d->empty()) return {};
  for (const auto& [key, value] : prop_key_value_pairs(props, "readOptions")) {
    const std::string name = ascii_lower(trim_view(key));
    if (name == "delim" || name == "sep" || name == "delimiter" || name == "auto_detect") return {};
  }
  auto path = json_get_string(props, "path");
  if (!path || path->empty()) return {};
  if (auto e = json_get_string(props, "encoding"); e && !e->empty()) {
    std::string lower = ascii_lower(*e);
    if (lower != "utf-8" && lower != "utf8") return {};
  }
  // An empty quoteChar reads quotes as text, as the reader is told.
  const auto q = json_get_string(props, "quoteChar");
  const std::string quote = first_char_or(q, "\"");
  const std::string_view quoting = q && q->empty() ? std::string_view() : std::string_view(quote);
  const std::uint64_t skip = value_as_u64(find_prop(props, "skipLines")).value_or(0);
  std::optional<std::string> agreed;
  for (const std::string& file : csv_files_of(*path)) {
    std::vector<std::string> lines = csv_first_lines(file, skip, 0);
    if (lines.empty()) return {};
    // The lines after the first are read only where two candidates or more split it.
    std::size_t splitting = 0;
    for (std::string_view candidate : std::array<std::string_view, 4>{",", ";", "\t", "|"})
      if (csv_field_count(lines.front(), candidate, quoting) >= 2) ++splitting;
    if (splitting > 1) lines = csv_first_lines(file, skip, kSampledLines);
    DelimiterChoice choice = file_delimiter(file, lines, quoting);
    if (choice.refusal) return choice;
    if (!choice.delim || (agreed && *agreed != *choice.delim)) return {};
    agreed = choice.delim;
  }
  return {agreed, std::nullopt};
}

}  // namespace

std::optional<std::string> csv_header_delimiter(const Json& props) { return csv_delimiter_choice(props).delim; }

std::optional<std::string> csv_delimiter_refusal(const Json& props) { return csv_delimiter_choice(props).refusal; }

std::optional<RaggedCsvLine> first_ragged_csv_line(const std::string& path, std::string_view delim,
                                                   std::string_view quote, std::uint64_t skip) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  FieldCounter counter(delim, quote);
  std::optional<std::size_t> expected;
  std::uint64_t line = 1, record_line = 1;
  std::string record;  // the current record's first bytes, for the message
  bool record_empty = true, first = true;
  std::string chunk(1 << 16, '\0');
  std::string carry;  // a delimiter or quote cut by the chunk's end

  auto finish = [&]() -> std::optional<RaggedCsvLine> {
    std::string_view shown(record);
    if (shown.ends_with('\r')) shown.remove_suffix(1);
    const bool blank = record_empty || shown.empty();
    std::optional<RaggedCsvLine> out;
    if (!blank) {
      const std::size_t fields = counter.fields();
      if (!expected) {
        expected = fields;
      } else if (fields != *expected) {
        std::string text(shown.substr(0, kShownRecordBytes));
        out = RaggedCsvLine{record_line, fields, *expected, utf8_lossy_by_shape(text)};
      }
    }
    counter.reset();
    record.clear();
    record_empty = true;
    return out;
  };

  // Scans text[at, stop) and returns where it stopped, or the ragged record found.
  std::optional<RaggedCsvLine> ragged;
  auto scan = [&](const std::string& text, std::size_t at, std::size_t stop) {
    while (at < stop && !ragged) {
      const char c = text[at];
      if (c == '\n' && (line <= skip || !counter.in_quote())) {
        ++line;
        ++at;
        if (line > skip + 1) ragged = finish();
        record_line = line;
        continue;
      }
      if (line <= skip) {
        ++at;
        continue;
      }
      if (c == '\n') ++line;  // inside quotes: the record goes on
      const std::size_t took = counter.feed(text, at);
      if (record.size() <= kShownRecordBytes) record.append(text, at, took);
      if (c != '\r') record_empty = false;
      at += took;
    }
    return at;
  };
  // A tail that could be the start of a delimiter or quote longer than one byte waits for the
  // next piece.
  const std::size_t keep = std::max<std::size_t>({delim.size(), quote.size(), 1}) - 1;
  while (in && !ragged) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    std::string text = carry + chunk.substr(0, got);
    std::size_t at = 0;
    if (first) {
      first = false;
      if (skip == 0 && std::string_view(text).starts_with("\xEF\xBB\xBF")) at = 3;
    }
    const std::size_t stop = text.size() > keep ? text.size() - keep : 0;
    carry = text.substr(std::max(at, scan(text, at, stop)));
  }
  if (ragged) return ragged;
  scan(carry, 0, carry.size());
  if (ragged) return ragged;
  if (line > skip && !record.empty()) return finish();
  return std::nullopt;
}

std::optional<std::string> diagnose_ragged_csv(std::string_view error, std::string_view sql) {
  const bool sniff = error.find("Error when sniffing file") != std::string_view::npos;
  const bool missing = error.find("do not exist in the CSV File") != std::string_view::npos;
  if (!sniff && !missing) return std::nullopt;
  auto call = first_csv_read_call(sql);
  if (!call || call->path.empty()) return std::nullopt;
  // A glob's files are read one by one: the file DuckDB names, or each of them in turn.
  std::vector<std::string> files{call->path};
  if (is_glob(call->path)) {
    constexpr std::string_view kSniffed = "Error when sniffing file \"";
    files = csv_files_of(call->path);
    if (const std::size_t at = error.find(kSniffed); at != std::string_view::npos) {
      const std::size_t from = at + kSniffed.size();
      if (const std::size_t end = error.find('"', from); end != std::string_view::npos)
        files = {std::string(error.substr(from, end - from))};
    }
  }
  std::optional<RaggedCsvLine> ragged;
  for (const std::string& file : files) {
    ragged = first_ragged_csv_line(file, call->delim, call->quote, call->skip);
    if (ragged) {
      call->path = file;
      break;
    }
  }
  if (!ragged) return std::nullopt;
  return fmt::format(
      "the CSV file '{}' has {} field{} on line {} where its {} has {}: {} (read with the delimiter '{}'). "
      "Mend the line, or set nullPadding to read short rows with empty fields, or ignoreErrors to leave such "
      "rows out.",
      call->path, ragged->fields, ragged->fields == 1 ? "" : "s", ragged->line,
      call->header ? "header line" : "first line", ragged->expected, ragged->text,
      call->delim == "\t" ? std::string("\\t") : call->delim);
}

namespace {

constexpr std::string_view kPlaceOpen = " (field ";
constexpr std::string_view kPlaceDelim = ", delimiter '";
constexpr std::string_view kPlaceQuote = "', quote '";
constexpr std::string_view kPlaceClose = "')";
constexpr std::string_view kFileOpen = "of the CSV file '";
constexpr std::string_view kValueOpen = " holds the value '";

// A field as written, trimmed and without the quotes around it (a doubled quote inside is one).
std::string bare_field(std::string_view field, std::string_view quote) {
  field = trim_view(field);
  if (quote.empty() || field.size() < 2 * quote.size() || !field.starts_with(quote) || !field.ends_with(quote))
    return std::string(field);
  field = field.substr(quote.size(), field.size() - 2 * quote.size());
  std::string doubled = std::string(quote) + std::string(quote);
  return replaced_all(std::string(field), doubled, std::string(quote));
}

}  // namespace

std::string csv_value_place_marker(std::string_view field, std::string_view delim, std::string_view quote) {
  return fmt::format("(field {}{}{}{}{}", field, kPlaceDelim, delim, kPlaceQuote, quote) +
         std::string(kPlaceClose);
}

std::optional<std::uint64_t> first_csv_line_holding(const std::string& path, std::string_view delim,
                                                    std::string_view quote, std::size_t field,
                                                    std::string_view value) {
  std::ifstream in(path, std::ios::binary);
  if (!in || delim.empty() || field == 0) return std::nullopt;
  std::uint64_t line = 1, record_line = 1;
  std::string current;          // the field being read, as written
  std::size_t index = 1;        // its 1-based place in the record
  bool in_quote = false;
  auto matches = [&] { return index == field && bare_field(current, quote) == value; };
  std::string chunk(1 << 16, '\0');
  std::string text;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    text.append(chunk, 0, got);
    // A delimiter or quote cut by the piece's end waits for the next one.
    const std::size_t keep = std::max(delim.size(), quote.size()) - 1;
    const bool last = !in;
    std::size_t at = 0;
    const std::size_t stop = last ? text.size() : (text.size() > keep ? text.size() - keep : 0);
    while (at < stop) {
      if (!quote.empty() && std::string_view(text).substr(at, quote.size()) == quote) {
        in_quote = !in_quote;
        if (index <= field) current.append(quote);
        at += quote.size();
        continue;
      }
      const char c = text[at];
      if (!in_quote && c == '\n') {
        if (!current.empty() && current.back() == '\r') current.pop_back();
        if (matches()) return record_line;
        current.clear();
        index = 1;
        ++line;
        record_line = line;
        ++at;
        continue;
      }
      if (!in_quote && std::string_view(text).substr(at, delim.size()) == delim) {
        if (matches()) return record_line;
        current.clear();
        ++index;
        at += delim.size();
        continue;
      }
      if (c == '\n') ++line;
      // Only the wanted field is kept, and never more of it than a value can be.
      if (index == field && current.size() <= value.size() + 2 * quote.size() + 64) current.push_back(c);
      ++at;
    }
    text.erase(0, at);
  }
  if (!current.empty() && current.back() == '\r') current.pop_back();
  if (matches()) return record_line;
  return std::nullopt;
}

std::optional<std::string> diagnose_csv_value(std::string_view error) {
  const std::size_t file_at = error.find(kFileOpen);
  if (file_at == std::string_view::npos) return std::nullopt;
  const std::size_t path_from = file_at + kFileOpen.size();
  const std::size_t place = error.find(std::string("'") + std::string(kPlaceOpen), path_from);
  if (place == std::string_view::npos) return std::nullopt;
  const std::string path(error.substr(path_from, place - path_from));
  const std::size_t field_from = place + 1 + kPlaceOpen.size();
  const std::size_t delim_at = error.find(kPlaceDelim, field_from);
  if (delim_at == std::string_view::npos) return std::nullopt;
  const std::size_t quote_at = error.find(kPlaceQuote, delim_at + kPlaceDelim.size());
  if (quote_at == std::string_view::npos) return std::nullopt;
  const std::size_t close_at = error.find(std::string(kPlaceClose) + std::string(kValueOpen), quote_at + kPlaceQuote.size());
  if (close_at == std::string_view::npos) return std::nullopt;
  const std::string_view field_text = error.substr(field_from, delim_at - field_from);
  const std::string_view delim = error.substr(delim_at + kPlaceDelim.size(), quote_at - delim_at - kPlaceDelim.size());
  const std::string_view quote = error.substr(quote_at + kPlaceQuote.size(), close_at - quote_at - kPlaceQuote.size());
  const std::size_t value_from = close_at + kPlaceClose.size() + kValueOpen.size();
  const std::size_t value_end = error.find("', ", value_from);
  if (value_end == std::string_view::npos) return std::nullopt;
  const std::string_view value = error.substr(value_from, value_end - value_from);
  std::size_t field = 0;
  for (char c : field_text) {
    if (c < '0' || c > '9') return std::nullopt;
    field = field * 10 + static_cast<std::size_t>(c - '0');
  }
  // The message from the column on: DuckDB's word for the kind of error goes.
  const std::size_t column_at = error.rfind("column ", file_at);
  std::string out(error.substr(column_at == std::string_view::npos ? 0 : column_at,
                               place + 1 - (column_at == std::string_view::npos ? 0 : column_at)));
  const auto line = first_csv_line_holding(path, delim, quote, field, value);
  out += line ? fmt::format(" holds on line {} the value '", *line) : std::string(kValueOpen);
  out += error.substr(value_from);
  return out;
}

}  // namespace sorbel
