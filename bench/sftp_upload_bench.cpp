// SFTP upload of the FTP sink's SFTP option against OpenSSH's own sftp client: the same local
// file put to the same private sshd on loopback. Target: at least half of sftp's speed. A
// measurement, not a test: it never fails on a missed target.
//
//   sftp_upload_bench [MIB] [RUNS]      (defaults 256 and 3)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_timing.h"
#include "engine/connectors/remote/sftp/upload.h"
#include "tests/support/remote_peers.h"

using namespace sorbel;
namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::atol(argv[1]) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const fs::path dir = testing_support::make_temp_dir("sftpbench");
  testing_support::PrivateSshd sshd;
  if (std::string why = sshd.start(dir / "sshd"); !why.empty()) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    return 2;
  }
  ::setenv("SORBEL_SFTP_HOST_KEY_POLICY", "accept-any", 1);
  const fs::path local = dir / "local.bin";
  {
    std::ofstream out(local, std::ios::binary);
    std::mt19937_64 gen(7);
    std::string block(1 << 20, '\0');
    for (long i = 0; i < mib; ++i) {
      for (std::size_t k = 0; k + 8 <= block.size(); k += 8) {
        const std::uint64_t v = gen();
        std::memcpy(block.data() + k, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  SftpSinkSettings settings;
  settings.host = "127.0.0.1";
  settings.port = static_cast<std::uint16_t>(sshd.port());
  settings.user = testing_support::current_user_name();
  settings.remotePath = (dir / "ours.bin").string();
  settings.credentials.privateKey = sshd.private_key();

  bool ok = true;
  const bench::Timing ours = bench::time_it(runs, [&] {
    auto done = sftp_upload_rows(settings, local, nullptr);
    if (!done) {
      std::fprintf(stderr, "upload failed: %s\n", done.error().c_str());
      ok = false;
    }
  });
  testing_support::write_file(dir / "batch", "put " + local.string() + " " + (dir / "theirs.bin").string() + "\n");
  const std::string key = (dir / "sshd" / "client_key").string();
  const bench::Timing theirs = bench::time_it(runs, [&] {
    const int rc = testing_support::run_program(
        {"sftp", "-q", "-b", (dir / "batch").string(), "-i", key, "-P", std::to_string(sshd.port()), "-o",
         "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
         settings.user + "@127.0.0.1"});
    if (rc != 0) {
      std::fprintf(stderr, "sftp exited %d\n", rc);
      ok = false;
    }
  });
  const double mb = static_cast<double>(mib) * 1.048576;
  std::printf("sftp upload of %ld MiB, best of %d runs\n", mib, runs);
  std::printf("  sorbel sftp_upload_rows: %8.0f ms  %7.1f MB/s\n", ours.best_ms, mb / (ours.best_ms / 1000));
  std::printf("  OpenSSH sftp put:        %8.0f ms  %7.1f MB/s\n", theirs.best_ms, mb / (theirs.best_ms / 1000));
  std::printf("  speed ratio (ours / sftp): %.2f (target >= 0.50)\n", theirs.best_ms / ours.best_ms);
  sshd.stop();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
