/*
 * Turns object names into ordered keys, links those keys into a chain and makes slices of its
 * published links. A pattern is parsed once, then each name is matched against it and the captured
 * text is reduced to a canonical key. That canonical form matters throughout: ordering goes by
 * value, but lookups in the observed objects and the claimed states go by exact text. Stepping
 * from key to key is what exposes holes, since a step that meets no observed object still yields a
 * link. Nothing is kept between calls, and only collect_claimed_sequence_keys reads the workspace.
 */
#include "engine/incremental/sequences.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "engine/incremental/backfill_store.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

// Bounds a walk whose length depends on how far the baseline lies behind the data. An hourly chain
// reaches this after roughly 23 years.
constexpr std::size_t kMaxChainLinks = 200000;

// Escapes quotes and backslashes so that the ends of the quoted value stay clear in a message: a"b
// is shown as "a\"b".
std::string seq_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* cadence_title(Cadence c) {
  switch (c) {
    case Cadence::Hour: return "Hour";
    case Cadence::Day: return "Day";
    case Cadence::Week: return "Week";
    case Cadence::Month: return "Month";
    case Cadence::Year: return "Year";
  }
  return "Day";
}

// Accepts surrounding whitespace and one sign; anything else that is not a digit, an empty number
// or a value out of range gives none.
std::optional<std::int64_t> read_int64(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  // True for either sign, so it only says that there is a character to strip; minus tells the two
  // apart.
  bool negative = !text.empty() && (text.front() == '-' || text.front() == '+');
  bool minus = negative && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // The negative range reaches one further than the positive one, so the magnitude is gathered
  // unsigned against a limit that depends on the sign.
  const std::uint64_t limit = minus ? static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                    : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. For a positive number that has reached
    // 922337203685477580, a final 7 still fits and a final 8 is rejected.
    if (n > (limit - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The smallest value is returned directly, because its magnitude has no positive int64
  // counterpart to negate.
  if (minus) return n == limit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::expected<SequencePattern, std::string> parse_sequence_pattern(std::string_view pattern) {
  auto open = pattern.find('{');
  auto close = pattern.find('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::unexpected(fmt::format(
        "the sequence pattern {} has no placeholder. It needs exactly one {{date:YYYYMMDD}} or "
        "{{seq}}, which is the part that orders the chain.",
        seq_quoted(pattern)));
  // Looks only for another opening brace; a stray closing brace after the placeholder stays in the
  // suffix as literal text.
  if (pattern.substr(close + 1).find('{') != std::string_view::npos)
    return std::unexpected(fmt::format(
        "the sequence pattern {} has more than one placeholder. Exactly one orders the chain; "
        "with two it is not defined which.",
        seq_quoted(pattern)));
  std::string_view inner = pattern.substr(open + 1, close - open - 1);
  // "D{date:YYYYMMDD}.zip" gives the prefix "D", the suffix ".zip" and the format "YYYYMMDD".
  SequencePattern p{std::string(pattern.substr(0, open)), std::string(pattern.substr(close + 1)), std::nullopt};
  if (inner == "seq") return p;
  // An empty format falls through to the unknown placeholder error. The format's content is not
  // examined here, so one without YYYY is reported only when a key is extracted.
  if (inner.starts_with("date:") && inner.size() > 5) {
    p.dateFormat = std::string(inner.substr(5));
    return p;
  }
  return std::unexpected(fmt::format(
      "the sequence placeholder {{{}}} is not one I know. Use {{seq}} for an integer or "
      "{{date:YYYYMMDD}} for a date.",
      inner));
}

std::optional<std::string> match_sequence_pattern(const SequencePattern& pattern,
                                                  std::string_view object) {
  auto slash = object.rfind('/');
  std::string_view name = slash == std::string_view::npos ? object : object.substr(slash + 1);
  if (!name.starts_with(pattern.prefix)) return std::nullopt;
  // The prefix is removed before the suffix is tested, so the two cannot share characters: "abc"
  // does not match prefix "ab" with suffix "bc".
  std::string_view rest = name.substr(pattern.prefix.size());
  if (!rest.ends_with(pattern.suffix)) return std::nullopt;
  return std::string(rest.substr(0, rest.size() - pattern.suffix.size()));
}

std::expected<std::string, std::string> extract_sequence_key(
    const std::optional<std::string>& date_format, const SequenceOrder& order,
    std::string_view text) {
  const auto* date_order = std::get_if<DateOrder>(&order);
  if (!date_format && date_order)
    return std::unexpected(std::string(
        "the pattern reads an integer and the sequence is ordered by date. Use {date:YYYYMMDD}, "
        "or order the sequence by integer."));
  if (date_format && !date_order)
    return std::unexpected(std::string(
        "the pattern reads a date and the sequence is ordered by integer. Use {seq}, or order "
        "the sequence by date."));
  if (!date_format) {
    // Stricter than read_int64, which would also take signs and spaces and so let "+42" stand for
    // the key 42.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::unexpected(fmt::format("{} is not a whole number", seq_quoted(text)));
    auto n = read_int64(text);
    if (!n) return std::unexpected(fmt::format("{} does not fit in a sequence number", seq_quoted(text)));
    return std::to_string(*n);
  }
  const std::string& format = *date_format;
  std::optional<int> year;
  // Parts the format leaves out keep these defaults, so 202609 read as YYYYMM means 2026-09-01.
  unsigned month = 1, day = 1, hour = 0;
  std::size_t f = 0, t = 0;
  while (f < format.size()) {
    struct Token {
      const char* name;
      std::size_t width;
    };
    const Token tokens[] = {{"YYYY", 4}, {"MM", 2}, {"DD", 2}, {"HH", 2}};
    const Token* hit = nullptr;
    for (const auto& tok : tokens)
      if (std::string_view(format).substr(f).starts_with(tok.name)) {
        hit = &tok;
        break;
      }
    if (hit) {
      // t never passes the end of the text, so this subtraction cannot wrap around.
      if (text.size() - t < hit->width)
        return std::unexpected(fmt::format("{} is too short for the date format {}", seq_quoted(text),
                                           seq_quoted(format)));
      std::string_view digits = text.substr(t, hit->width);
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::unexpected(fmt::format("{} in {} is not a number, and {} wants one there",
                                           seq_quoted(digits), seq_quoted(text), seq_quoted(format)));
      // At most four characters, all checked to be digits, so stoi can neither throw nor overflow.
      int value = std::stoi(std::string(digits));
      std::string_view name = hit->name;
      if (name == "YYYY") year = value;
      else if (name == "MM") month = static_cast<unsigned>(value);
      else if (name == "DD") day = static_cast<unsigned>(value);
      else hour = static_cast<unsigned>(value);
      f += hit->width;
      t += hit->width;
      continue;
    }
    if (t >= text.size() || text[t] != format[f])
      return std::unexpected(fmt::format("{} does not match the date format {} at character {}",
                                         seq_quoted(text), seq_quoted(format), t + 1));
    ++f;
    ++t;
  }
  if (t < text.size())
    return std::unexpected(fmt::format("{} has characters the date format {} does not describe",
                                       seq_quoted(text), seq_quoted(format)));
  if (!year) return std::unexpected(fmt::format("the date format {} has no YYYY, so it names no year", seq_quoted(format)));
  std::chrono::year_month_day ymd{std::chrono::year(*year), std::chrono::month(month), std::chrono::day(day)};
  // Rejects impossible dates such as 20260231, as well as month 13 or day 0.
  if (!ymd.ok()) return std::unexpected(fmt::format("{:04}-{:02}-{:02} is not a date", *year, month, day));
  if (hour > 23)
    return std::unexpected(fmt::format("{} does not name a {} slice", seq_quoted(text), cadence_title(date_order->cadence)));
  // The key names the period holding the date, so under a monthly cadence two dates in one month
  // yield the same key.
  auto start = period_start(ymd, date_order->cadence, "UTC");
  if (!start) return std::unexpected(fmt::format("{:04}-{:02}-{:02} is not a date", *year, month, day));
  // The period start was computed from a date alone, so the hour is added here. For other cadences
  // the hour is range-checked but otherwise ignored.
  if (date_order->cadence == Cadence::Hour) start->instant += std::chrono::hours(hour);
  return format_partition_key(*start, date_order->cadence);
}

std::optional<std::string> next_partition_key(const SequenceOrder& order, std::string_view key) {
  if (std::holds_alternative<IntegerOrder>(order)) {
    auto n = read_int64(key);
    // Adding one to the largest value would overflow, so that key has no successor.
    if (!n || *n == std::numeric_limits<std::int64_t>::max()) return std::nullopt;
    return std::to_string(*n + 1);
  }
  const Cadence cadence = std::get<DateOrder>(order).cadence;
  auto start = parse_partition_key(key, cadence);
  if (!start) return std::nullopt;
  auto next = next_period_start(*start, cadence);
  // A successor must lie strictly later, or walk_sequence_chain could step without ever reaching
  // its last key.
  if (!next || next->instant <= start->instant) return std::nullopt;
  return format_partition_key(*next, cadence);
}

std::optional<std::variant<std::string, std::int64_t>> sequence_key_value(const SequenceOrder& order,
                                                                          std::string_view key) {
  // Date keys are compared as text, which holds only while their text order is also their time
  // order.
  if (std::holds_alternative<DateOrder>(order)) return std::string(key);
  auto n = read_int64(key);
  if (!n) return std::nullopt;
  return *n;
}

bool sequence_key_less(const SequenceOrder& order, std::string_view a, std::string_view b) {
  auto va = sequence_key_value(order, a);
  auto vb = sequence_key_value(order, b);
  // Both values come from the same order and so hold the same type. As integers 9 precedes 10,
  // which a text comparison would reverse.
  if (va && vb) return *va < *vb;
  return a < b;
}

std::expected<std::vector<SequenceLink>, std::string> walk_sequence_chain(
    const SequenceOrder& order, const std::optional<std::string>& baseline,
    const std::map<std::string, std::string>& observed) {
  std::vector<SequenceLink> links;
  if (observed.empty()) return links;
  std::vector<std::string> keys;
  for (const auto& [k, _] : observed) keys.push_back(k);
  // The map is in text order, but front and back must be the smallest and largest keys by value.
  std::stable_sort(keys.begin(), keys.end(),
                   [&](const std::string& a, const std::string& b) { return sequence_key_less(order, a, b); });
  std::string key;
  std::optional<std::string> previous;
  if (baseline) {
    // The baseline itself gets no link, and observed keys at or before it are left out. With
    // baseline 3 and objects 2, 5 and 6, the links are 4 (a hole), 5 and 6, and 4 has 3 as its
    // predecessor.
    auto first = next_partition_key(order, *baseline);
    if (!first)
      return std::unexpected(fmt::format("the sequence baseline {} is not a key this order can advance",
                                         seq_quoted(*baseline)));
    key = *first;
    previous = *baseline;
  } else {
    key = keys.front();
  }
  const std::string& last = keys.back();
  // When the baseline's successor is already past the newest key, the loop does not run and the
  // chain is empty.
  while (!sequence_key_less(order, last, key)) {
    if (links.size() + 1 >= kMaxChainLinks)
      return std::unexpected(fmt::format(
          "the chain from {} to {} is longer than {} links. That is a baseline far behind the "
          "data rather than a gap; set the baseline to where this generation of the chain "
          "actually starts.",
          links.empty() ? key : links.front().key, last, kMaxChainLinks));
    auto it = observed.find(key);
    links.push_back({key, previous,
                     it == observed.end() ? std::nullopt : std::optional<std::string>(it->second)});
    // Leaves before stepping, so the newest key may be one that has no successor.
    if (key == last) break;
    auto next = next_partition_key(order, key);
    if (!next) return std::unexpected(fmt::format("{} has no successor, so the chain cannot be walked", key));
    previous = key;
    key = *next;
  }
  return links;
}

std::map<std::string, PartitionState> collect_claimed_sequence_keys(
    const fs::path& workspace, std::string_view pipeline, const std::optional<std::string>& epoch) {
  std::map<std::string, PartitionState> claimed;
  for (const auto& b : list_backfills(workspace)) {
    if (b.kind != BackfillKind::Sequence || b.pipeline != pipeline || b.epoch != epoch) continue;
    for (const auto& s : b.partitions) {
      // The first state seen for a key stands until a success replaces it, so a failed run
      // followed by a successful one counts as succeeded whichever is listed first.
      auto [it, fresh] = claimed.emplace(s.key, s.state);
      if (!fresh && s.state == PartitionState::Succeeded) it->second = s.state;
    }
  }
  return claimed;
}

std::optional<PartitionRun> build_sequence_slice(const SequenceLink& link, const SequenceContext& ctx) {
  if (!link.object) return std::nullopt;
  PartitionRun s;
  s.key = link.key;
  s.params["sequence_key"] = link.key;
  s.params["sequence_object"] = *link.object;
  if (link.previous) s.params["sequence_previous"] = *link.previous;
  if (ctx.epoch) s.params["sequence_epoch"] = *ctx.epoch;
  // Built from pipeline, epoch, key and release but not from the object's URI, so a link planned
  // again with those four unchanged gets the same occurrence.
  s.occurrence = digest_key_parts(ctx.pipeline,
                                  fmt::format("sequence:{}:{}", ctx.epoch.value_or(""), link.key),
                                  ctx.release.value_or(""), std::string());
  // The first link past the baseline waits for nothing, since the chain has no link for the
  // baseline. With baseline 3, slice 4 is free and slice 5 requires 4. If 4 is a hole, 5 still
  // requires it.
  if (ctx.requireContinuity && link.previous && link.previous != ctx.baseline) s.requires_ = link.previous;
  s.sourceUri = link.object;
  return s;
}

std::optional<std::string> unmet_requirement(const std::vector<PartitionRun>& slices,
                                             const PartitionRun& slice) {
  if (!slice.requires_) return std::nullopt;
  // Only the given slices are searched, so a required key that has no slice among them, such as a
  // hole, counts as unmet.
  for (const auto& other : slices)
    if (other.key == *slice.requires_ && other.state == PartitionState::Succeeded) return std::nullopt;
  return slice.requires_;
}

}  // namespace sorbel
