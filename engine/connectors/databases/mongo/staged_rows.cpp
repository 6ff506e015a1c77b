/*
 * Reads a file of staged rows, one JSON value per line, in batches. Opening sets up a reader that
 * holds the descriptor, the buffer and the position; each batch call continues from there and
 * copies its lines out, and each row is parsed separately. An empty batch means there is nothing
 * more to read.
 */
#include "engine/connectors/databases/mongo/staged_rows.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/base/json/text.h"
#include "engine/base/text.h"
#include "engine/exec/duckdb/driver.h"

namespace sorbel {

namespace {

// The next line (without its line feed) as a view into the reader's buffer, valid until the next
// call; none at the end of the file. Counts the line.
std::expected<std::optional<std::string_view>, std::string> staged_next_line(StagedRowReader& reader, bool& at_eof) {
  // Bytes before `offset` are consumed, and those up to `scanned` are known to hold no further
  // line feed, so a long row is not searched again from its start after each read.
  for (;;) {
    const std::size_t feed = reader.buffer.find('\n', std::max(reader.offset, reader.scanned));
    if (feed != std::string::npos) {
      std::string_view line(reader.buffer.data() + reader.offset, feed - reader.offset);
      reader.offset = feed + 1;
      reader.scanned = reader.offset;
      ++reader.lines_read;
      return line;
    }
    reader.scanned = reader.buffer.size();
    if (at_eof) {
      // A last line without a line feed still counts: "a\nb" gives two lines, "a\n" only one.
      if (reader.offset >= reader.buffer.size()) return std::nullopt;
      std::string_view line(reader.buffer.data() + reader.offset, reader.buffer.size() - reader.offset);
      reader.offset = reader.buffer.size();
      ++reader.lines_read;
      return line;
    }
    // Drops the consumed lines, which invalidates earlier views, and shifts both positions to
    // match. What remains is one unfinished row, so the size test below measures that row alone.
    reader.buffer.erase(0, reader.offset);
    reader.scanned -= reader.offset;
    reader.offset = 0;
    if (reader.buffer.size() > kStagedRowMaxBytes)
      return std::unexpected(fmt::format(
          "reading staged row {}: the row is longer than {} MiB, more than a MongoDB document can hold",
          reader.lines_read + 1, kStagedRowMaxBytes / (1024 * 1024)));
    const std::size_t kept = reader.buffer.size();
    reader.buffer.resize(kept + kStagedRowBufferBytes);
    ssize_t n;
    do {
      n = ::read(reader.fd.get(), reader.buffer.data() + kept, kStagedRowBufferBytes);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      const int err = errno;
      reader.buffer.resize(kept);
      return std::unexpected(fmt::format("reading staged row {}: {}", reader.lines_read + 1, std::strerror(err)));
    }
    reader.buffer.resize(kept + static_cast<std::size_t>(n));
    if (n == 0) at_eof = true;
  }
}

}  // namespace

std::expected<StagedRowReader, std::string> open_staged_rows(const std::filesystem::path& path,
                                                             std::uint64_t batch_size) {
  StagedRowReader reader;
  reader.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader.fd.valid()) return std::unexpected(fmt::format("reading staged rows: {}", std::strerror(errno)));
  // A size of 0 would make every batch empty, which a caller would take for the end.
  reader.batch_size = batch_size == 0 ? 1 : batch_size;
  reader.buffer.reserve(kStagedRowBufferBytes);
  return reader;
}

std::expected<std::vector<StagedRow>, std::string> read_staged_batch(StagedRowReader& reader) {
  std::vector<StagedRow> batch;
  if (reader.done) return batch;
  // Starts false even if the previous call reached the end; the next read then returns 0 bytes
  // again and sets it.
  bool at_eof = false;
  while (batch.size() < reader.batch_size) {
    auto line = staged_next_line(reader, at_eof);
    if (!line) {
      // The rows gathered so far are discarded with the error, and later calls return an empty
      // batch.
      reader.done = true;
      return std::unexpected(line.error());
    }
    if (!*line) {
      reader.done = true;
      break;
    }
    const std::string_view text = trim_view(**line);
    if (text.empty()) continue;
    batch.push_back(StagedRow{reader.lines_read, std::string(text)});
  }
  return batch;
}

std::expected<Json, std::string> parse_staged_row(const StagedRow& row) {
  std::optional<Json> value = parse_duckdb_json_value(row.text);
  if (value) return std::move(*value);
  // The stream reader says only that it failed; the JSON library words why.
  auto parsed = parse_json_text(row.text);
  std::string why = parsed ? std::string("the text is not one JSON value") : parsed.error();
  return std::unexpected(fmt::format("staged row {}: {}", row.line, duckdb_json_error(why).display()));
}

}  // namespace sorbel
