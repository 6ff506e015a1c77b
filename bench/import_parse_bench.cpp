// The floor under `sorbel-runner import`: read every job file below a folder and parse it with
// pugixml, as the import's reader does, and nothing else. Prints the best wall time of a few
// passes in milliseconds, which bench/import_jobs.sh compares with the whole import.
//
//   build/bench/import_parse_bench DIR [PASSES]
#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: import_parse_bench DIR [PASSES]\n");
    return 2;
  }
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1]))
    if (e.is_regular_file() && e.path().extension() == ".item") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  double best = 1e300;
  std::size_t elements = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const auto t0 = std::chrono::steady_clock::now();
    elements = 0;
    for (const auto& path : files) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      const std::string s = text.str();
      pugi::xml_document doc;
      if (!doc.load_buffer(s.data(), s.size(), pugi::parse_escapes, pugi::encoding_utf8)) {
        fmt::print(stderr, "import_parse_bench: {} does not parse\n", path.string());
        return 1;
      }
      elements += static_cast<std::size_t>(std::distance(doc.begin(), doc.end()));
    }
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  fmt::print("{:.1f}\n", best);
  fmt::print(stderr, "import_parse_bench: {} files parsed, best of {} passes\n", files.size(), passes);
  return 0;
}
