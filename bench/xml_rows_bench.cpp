// Where the time of the XML source goes, stage by stage, for one gzip document: decompression
// alone, tokenizing, writing the rows as JSON lines, and, with columns named, taking only those
// columns' values of each row with the decompression on a thread of its own (as a source with
// declared columns does).
//
//   build/bench/xml_rows_bench FILE.xml.gz ROW_PATH [COLUMN...]
#include <fcntl.h>
#include <fmt/format.h>

#include <chrono>

#include "engine/connectors/documents/xml/rows.h"
#include "engine/connectors/documents/xml/streams.h"

using namespace sorbel;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

XmlReadFn open_gz(const char* path) { return xml_gunzip_reader(xml_fd_reader(::open(path, O_RDONLY | O_CLOEXEC))); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: xml_rows_bench FILE.xml.gz ROW_PATH\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  {
    XmlReadFn read = open_gz(argv[1]);
    std::vector<char> buf(256 * 1024);
    std::size_t total = 0;
    while (auto n = read(buf.data(), buf.size())) {
      if (!n || *n == 0) break;
      total += *n;
    }
    fmt::print("gunzip only:            {:8.0f} ms ({} bytes)\n", since(t0), total);
  }
  t0 = std::chrono::steady_clock::now();
  {
    XmlPullReader reader(open_gz(argv[1]), 256 * 1024);
    std::size_t events = 0;
    for (;;) {
      auto ev = reader.next();
      if (!ev || ev->kind == XmlEventKind::End) break;
      ++events;
    }
    fmt::print("gunzip + tokenize:      {:8.0f} ms ({} events)\n", since(t0), events);
  }
  const auto segments = xml_row_path_segments(argv[2]);
  t0 = std::chrono::steady_clock::now();
  {
    std::size_t rows = 0;
    std::size_t bytes = 0;
    std::string lines;
    auto done = parse_xml_rows(open_gz(argv[1]), argv[1], segments, nullptr, XmlDuplicateAttribute::LastWins,
                               [&](std::string_view row) -> Result<void> {
                                 ++rows;
                                 lines.append(row);
                                 lines += '\n';
                                 if (lines.size() >= 65536) {
                                   bytes += lines.size();
                                   lines.clear();
                                 }
                                 return {};
                               });
    bytes += lines.size();
    fmt::print("... + rows as JSON lines: {:6.0f} ms ({} rows, {} bytes{})\n", since(t0), rows, bytes,
               done ? "" : ", failed");
  }
  if (argc > 3) {
    const std::vector<std::string> columns(argv + 3, argv + argc);
    t0 = std::chrono::steady_clock::now();
    std::size_t rows = 0;
    std::size_t bytes = 0;
    XmlRowTarget target;
    target.columns = &columns;
    target.on_columns = [&](std::span<const XmlColumnValue> values) -> Result<void> {
      ++rows;
      for (const XmlColumnValue& v : values) bytes += v.text.size() + 1;
      return {};
    };
    // Decompressed beside the parse, as the source reads a local file.
    auto done = parse_xml_rows(xml_read_ahead(open_gz(argv[1])), argv[1], segments, nullptr,
                               XmlDuplicateAttribute::LastWins, target);
    fmt::print("... + the columns' values: {:5.0f} ms ({} rows, {} bytes{})\n", since(t0), rows, bytes,
               done ? "" : ", failed");
  }
  return 0;
}
