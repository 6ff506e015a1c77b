// Benchmark: extracting a tar.gz with the archive extractor (gzip, TAR entries, SHA-256 of every
// member, partial file and rename per member) against `tar -xzf` of the same archive. The
// archive holds SIZE_MB MiB (default 1024) of files of 4 MiB each, half random bytes (gzip
// cannot shrink them) and half repeated text. Prints both wall times and their ratio; the
// target is 1.5 or less. A measurement, not a test: it never fails on a missed target.
//
//   build/bench/archive_extract_bench      (SIZE_MB=<MiB>)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/connectors/files/archive/extract.h"

namespace fs = std::filesystem;

namespace {

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int sh(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main() {
  const char* size_text = std::getenv("SIZE_MB");
  const long size_mb = size_text != nullptr ? std::atol(size_text) : 1024;
  const long files = std::max(1L, size_mb / 4);
  const fs::path work = fs::temp_directory_path() / ("sorbel-archive-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "src" / "data");
  for (long i = 1; i <= files; ++i) {
    std::string out = (work / "src" / "data" / ("part-" + std::to_string(i))).string();
    sh(i % 2 ? "head -c 4194304 /dev/urandom > '" + out + ".bin'"
             : "(yes 'id,name,amount," + std::to_string(i) + "' || true) | head -c 4194304 > '" + out + ".csv'");
  }
  sh("tar -czf '" + (work / "archive.tar.gz").string() + "' -C '" + (work / "src").string() + "' data");
  fs::remove_all(work / "src");
  std::printf("archive: %ld MiB in %ld files, %ld MiB compressed\n", files * 4, files,
              static_cast<long>(fs::file_size(work / "archive.tar.gz") >> 20));

  double best_tar = 1e18, best_ours = 1e18;
  std::size_t members = 0;
  for (int round = 0; round < 3; ++round) {
    fs::create_directories(work / "tar-out");
    sh("sync");
    auto t0 = std::chrono::steady_clock::now();
    sh("tar -xzf '" + (work / "archive.tar.gz").string() + "' -C '" + (work / "tar-out").string() + "'");
    best_tar = std::min(best_tar, ms_since(t0));
    fs::remove_all(work / "tar-out");

    sorbel::ArchiveExtractSettings settings;
    settings.relation = "bench";
    settings.destination = (work / "ours").string();
    settings.if_exists = "replace";
    std::vector<sorbel::JsonValue> rows;
    std::vector<sorbel::ArtifactRef> artifacts;
    sh("sync");
    t0 = std::chrono::steady_clock::now();
    auto done = sorbel::extract_archive(
        settings, sorbel::ArchiveItem{(work / "archive.tar.gz").string(), std::nullopt, {}}, rows, artifacts);
    best_ours = std::min(best_ours, ms_since(t0));
    if (!done) {
      std::printf("extraction failed: %s\n", done.error().display().c_str());
      fs::remove_all(work);
      return 1;
    }
    members = rows.size();
    fs::remove_all(work / "ours");
  }
  std::printf("tar -xzf:          %.0f ms (best of 3)\n", best_tar);
  std::printf("extract_archive:   %.0f ms (best of 3, %zu members, SHA-256 of each)\n", best_ours, members);
  std::printf("ratio:             %.2f (target <= 1.50)\n", best_ours / best_tar);
  fs::remove_all(work);
  return 0;
}
