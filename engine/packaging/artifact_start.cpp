#include "engine/packaging/artifact_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/base/bridge_module.h"
#include "engine/base/process/child_environment.h"
#include "engine/base/process/stop_signals.h"
#include "engine/base/unique_fd.h"
#include "engine/context/process_env.h"
#include "engine/exec/loop/prepare_run.h"
#include "engine/packaging/artifact_cache.h"
#include "engine/packaging/artifact_trailer.h"
#include "engine/runs/recorded_run.h"
#include "engine/runs/run_summary.h"

namespace sorbel {

namespace fs = std::filesystem;

namespace {

int artifact_start_failure(const std::string& text) {
  std::fprintf(stderr, "sorbel-runner: %s\n", text.c_str());
  return 2;
}

// Reads exactly `size` bytes at `offset`; the errno of a failure, EIO for a file that ends
// sooner.
std::expected<void, int> read_artifact_bytes(int fd, char* out, std::uint64_t size, std::uint64_t offset) {
  std::uint64_t got = 0;
  while (got < size) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - got, 1u << 30));
    ssize_t n = ::pread(fd, out + got, want, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return std::unexpected(EIO);
    got += static_cast<std::uint64_t>(n);
  }
  return {};
}

// The pipeline document of an extraction folder: the first file, by name, whose extension is
// exactly "json".
std::expected<fs::path, std::string> artifact_pipeline_file(const fs::path& folder) {
  const fs::path pipelines = folder / "pipeline";
  std::error_code ec;
  fs::directory_iterator it(pipelines, ec);
  if (ec) return std::unexpected(fmt::format("read_dir {}: {}", pipelines.string(), ec.message()));
  std::vector<fs::path> found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    // path::extension gives "" for ".json" (a name that starts with its only dot).
    if (it->path().filename().extension() == ".json") found.push_back(it->path());
  }
  if (found.empty()) return std::unexpected(fmt::format("no pipeline json found under {}", pipelines.string()));
  // The build writes one; with several, the choice does not depend on the file system.
  std::sort(found.begin(), found.end());
  return found.front();
}

// secrets.env beside the program file, else in the workspace (as a run of the runner reads it);
// the first path when neither exists (a missing file is read as empty).
fs::path artifact_secrets_env(const fs::path& workspace) {
  fs::path beside;
  if (auto exe = current_exe_path(); exe) beside = exe->parent_path() / "secrets.env";
  std::error_code ec;
  if (!beside.empty() && fs::exists(beside, ec)) return beside;
  const fs::path in_workspace = workspace / "secrets.env";
  if (fs::exists(in_workspace, ec)) return in_workspace;
  return beside.empty() ? in_workspace : beside;
}

}  // namespace

namespace {

// Where an artifact's payload lies in its open program file, and what identifies that file.
struct EmbeddedPayloadSpan {
  UniqueFd fd;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string identity;
};

std::expected<std::optional<EmbeddedPayloadSpan>, std::string> open_embedded_payload(const fs::path& program) {
  const std::string name = program.string();
  UniqueFd fd(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(fmt::format("open {}: {}", name, std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", name, std::strerror(errno)));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (length < artifact_trailer_size) return std::optional<EmbeddedPayloadSpan>();
  if (::lseek(fd.get(), static_cast<off_t>(length - artifact_trailer_size), SEEK_SET) < 0) {
    return std::unexpected(fmt::format("seek {}: {}", name, std::strerror(errno)));
  }
  std::string trailer(artifact_trailer_size, '\0');
  if (auto read = read_artifact_bytes(fd.get(), trailer.data(), trailer.size(), length - artifact_trailer_size);
      !read) {
    return std::unexpected(fmt::format("read trailer {}: {}", name, std::strerror(read.error())));
  }
  auto payload_length = artifact_payload_length(trailer, length);
  if (!payload_length) return std::optional<EmbeddedPayloadSpan>();
  EmbeddedPayloadSpan span;
  span.offset = length - artifact_trailer_size - *payload_length;
  span.length = *payload_length;
  span.identity = fmt::format("{}:{}:{}:{}.{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                              st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
  span.fd = std::move(fd);
  return std::optional<EmbeddedPayloadSpan>(std::move(span));
}

std::expected<std::string, std::string> read_payload_span(const EmbeddedPayloadSpan& span, const std::string& name) {
  if (span.length > kEmbeddedPayloadByteLimit) {
    return std::unexpected(fmt::format("read payload {}: the payload of {} bytes is larger than the {} bytes an "
                                       "artifact may carry",
                                       name, span.length, kEmbeddedPayloadByteLimit));
  }
  if (::lseek(span.fd.get(), static_cast<off_t>(span.offset), SEEK_SET) < 0) {
    return std::unexpected(fmt::format("seek payload {}: {}", name, std::strerror(errno)));
  }
  std::string payload(static_cast<std::size_t>(span.length), '\0');
  if (auto read = read_artifact_bytes(span.fd.get(), payload.data(), payload.size(), span.offset); !read) {
    return std::unexpected(fmt::format("read payload {}: {}", name, std::strerror(read.error())));
  }
  return payload;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_embedded_payload(const fs::path& program) {
  auto span = open_embedded_payload(program);
  if (!span) return std::unexpected(span.error());
  if (!*span) return std::optional<std::string>();
  auto payload = read_payload_span(**span, program.string());
  if (!payload) return std::unexpected(payload.error());
  return std::optional<std::string>(std::move(*payload));
}

std::expected<ArtifactArgs, std::string> parse_artifact_args(std::span<const std::string> args) {
  ArtifactArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      parsed.help = true;
    } else if (arg == "--workspace") {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected(std::string("--workspace needs a folder"));
      parsed.workspace = args[++i];
    } else {
      return std::unexpected(fmt::format(
          "unknown argument {}: this program runs the pipeline built into it and takes only --workspace <dir>", arg));
    }
  }
  return parsed;
}

std::string artifact_usage_text(std::string_view program) {
  return fmt::format(
      "usage: {} [--workspace <dir>]\n"
      "\n"
      "Runs the pipeline built into this program and exits 0 when it ends ok, 1 when it\n"
      "fails and 2 when it cannot start.\n"
      "\n"
      "The workspace is the folder the program is started in (or --workspace <dir>, or\n"
      "SORBEL_WORKSPACE when no flag is given): incremental state, run records, logs and\n"
      "${{workspace}} paths live there, so a rebuilt program carries on where the last one\n"
      "stopped. Connection files and secrets.env are read from there too; secrets.env is\n"
      "looked for beside the program first.\n"
      "\n"
      "The program and its pipeline are unpacked once per build into\n"
      "$XDG_CACHE_HOME/sorbel/artifacts (default ~/.cache/sorbel/artifacts), which holds\n"
      "nothing a run writes.\n",
      program);
}

std::expected<fs::path, std::string> artifact_workspace(const std::optional<fs::path>& given) {
  fs::path workspace;
  if (given) {
    workspace = *given;
  } else if (auto from_env = get_env_var("SORBEL_WORKSPACE"); from_env && !from_env->empty()) {
    workspace = *from_env;
  } else {
    std::error_code ec;
    workspace = fs::current_path(ec);
    if (ec) return std::unexpected(fmt::format("the current folder cannot be named: {}", ec.message()));
  }
  std::error_code ec;
  fs::path absolute = fs::absolute(workspace, ec);
  if (!ec) workspace = absolute.lexically_normal();
  if (workspace.has_relative_path() && !workspace.has_filename()) workspace = workspace.parent_path();
  if (!fs::is_directory(workspace, ec)) return std::unexpected(fmt::format("workspace {} is not a folder", workspace.string()));
  return workspace;
}

int run_embedded_pipeline(const fs::path& folder, const fs::path& workspace, const ArtifactRunHooks& hooks) {
  std::error_code ec;
  const fs::path duckdb = folder / "bin" / "duckdb";
  if (fs::is_regular_file(duckdb, ec)) {
    set_env_var("SORBEL_DUCKDB_BIN", duckdb.string());
    set_program_home(duckdb, folder / "bin");
  }
  if (const fs::path helpers = folder / "lib" / "sorbel"; fs::is_directory(helpers, ec)) {
    set_bridge_folder(helpers.string());
  }

  auto pipeline = artifact_pipeline_file(folder);
  if (!pipeline) return artifact_start_failure(pipeline.error());
  std::string run_name = pipeline->stem().string();
  if (run_name.empty()) run_name = "pipeline";

  RecordedRunRequest request;
  request.run.pipeline = *pipeline;
  request.run.workspace = workspace;
  request.run.name = run_name;
  request.run.merge_connections = hooks.merge_connections;
  request.run.secrets_env = artifact_secrets_env(workspace);
  // The payload's secrets.enc, whatever the workspace holds.
  request.run.secrets_folder = folder;
  request.run.on_note = [](const std::string& note) { std::fprintf(stderr, "sorbel: %s\n", note.c_str()); };
  request.cancel = std::make_shared<std::atomic<bool>>(false);
  if (auto installed = install_stop_signals(request.cancel, "sorbel-runner: stopping; interrupt again to end at once");
      !installed) {
    std::fprintf(stderr,
                 "sorbel-runner: could not install a stop handler (%s); Ctrl-C will stop the process immediately\n",
                 installed.error().c_str());
  }

  RecordedRunEvents events;
  events.on_locked = [](const PreparedRun& run) {
    std::fprintf(stderr, "sorbel-runner: %s (artifact, workspace %s)\n", run.pipeline.c_str(), run.workspace.c_str());
  };
  auto run = run_recorded_pipeline(request, events);
  if (!run && run.error().kind() == ErrorKind::Cancelled) {
    std::fprintf(stderr, "sorbel-runner: cancelled\n");
    return 1;
  }
  if (!run) return artifact_start_failure(run.error().message());
  const std::string summary = run_summary_text(run->result, run->recorded);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  std::fflush(stdout);
  return run->result.status == RunStatus::Ok ? 0 : 1;
}

std::optional<int> start_embedded_artifact(const ArtifactRunHooks& hooks, std::span<const std::string> args) {
  auto program = current_exe_path();
  if (!program) return std::nullopt;
  auto span = open_embedded_payload(*program);
  if (!span) return artifact_start_failure(span.error());
  if (!*span) return std::nullopt;
  // The command line is read before anything is unpacked: a mistyped flag costs nothing.
  auto parsed = parse_artifact_args(args);
  if (!parsed) return artifact_start_failure(parsed.error());
  if (parsed->help) {
    const std::string usage = artifact_usage_text(program->filename().string());
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  auto workspace = artifact_workspace(parsed->workspace);
  if (!workspace) return artifact_start_failure(workspace.error());
  const fs::path root = artifact_cache_root();
  if (auto known = remembered_artifact_dir(root, (*span)->identity)) {
    return run_embedded_pipeline(*known, *workspace, hooks);
  }
  std::optional<fs::path> folder;
  {
    // The payload is not needed once it is unpacked; the run may need the memory.
    auto payload = read_payload_span(**span, program->string());
    if (!payload) return artifact_start_failure(payload.error());
    auto prepared = prepare_artifact_dir_in(root, *payload);
    if (!prepared) return artifact_start_failure(prepared.error());
    folder = *prepared;
  }
  remember_artifact_dir(root, (*span)->identity, *folder);
  span->reset();
  return run_embedded_pipeline(*folder, *workspace, hooks);
}

}  // namespace sorbel
