#include "engine/code/plugins/runner.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "engine/base/process/child_process.h"
#include "engine/base/sha256.h"
#include "engine/base/unique_fd.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel::plugin {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_view(text)); }

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string plugin_quoted(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Splits standard output into lines as it arrives and hands each to `on_line`; stops for good at
// the first line that is not UTF-8.
class LineSplitter {
 public:
  explicit LineSplitter(std::function<void(std::string_view)> on_line) : on_line_(std::move(on_line)) {}
  void feed(std::string_view piece) {
    if (stopped_) return;
    pending_.append(piece);
    std::size_t from = 0;
    for (std::size_t nl; (nl = pending_.find('\n', from)) != std::string::npos; from = nl + 1) {
      std::string_view line(pending_.data() + from, nl - from);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!is_valid_utf8(line)) {
        stopped_ = true;
        pending_.clear();
        return;
      }
      on_line_(line);
    }
    pending_.erase(0, from);
  }
  // The last line, when the output ended without a line end.
  void finish() {
    if (!pending_.empty()) feed("\n");
  }

 private:
  std::function<void(std::string_view)> on_line_;
  std::string pending_;
  bool stopped_ = false;
};

// Standard error as lines, each followed by "\n", up to the first line that is not UTF-8.
std::string stderr_lines(std::string_view err) {
  std::string out;
  std::size_t from = 0;
  while (from < err.size()) {
    std::size_t nl = err.find('\n', from);
    std::string_view line = err.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!is_valid_utf8(line)) break;
    out.append(line);
    out.push_back('\n');
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

// Artifacts are hashed as they are read, so no artifact is ever held whole; past this size one
// is refused rather than read to its end.
constexpr std::uint64_t kArtifactReadLimit = std::uint64_t{2} << 30;

// Whether `path` (made canonical) lies inside `folder` (canonical), below it.
bool lies_inside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::filesystem::path rel = path.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The artifact's hash and size, or why it is refused: it must be a regular file inside the
// artifact folder (after every link is followed), readable, and at most kArtifactReadLimit bytes.
// A device, a pipe or a file elsewhere on the machine (/dev/zero, /etc/passwd) is never read.
std::expected<Sha256OfFile, std::string> read_artifact_file(const std::filesystem::path& path,
                                                            const std::filesystem::path& folder,
                                                            const std::string& quoted_uri) {
  auto unreadable = [&](int err) {
    return std::unexpected(fmt::format("artifact {} was declared and cannot be read: {}", quoted_uri, os_error_text(err)));
  };
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
  if (ec) return unreadable(ec.value());
  if (!lies_inside(resolved, folder)) {
    return std::unexpected(fmt::format(
        "artifact {} is outside the artifact folder {}: an artifact must be a file the component wrote there",
        quoted_uri, folder.string()));
  }
  // Without blocking: opening a pipe for reading would wait for a writer that never comes.
  UniqueFd fd(::open(resolved.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return unreadable(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("artifact {} is not a regular file", quoted_uri));
  const auto too_large = [&] {
    return std::unexpected(fmt::format("artifact {} was declared and cannot be read: larger than {} bytes", quoted_uri,
                                       kArtifactReadLimit));
  };
  if (static_cast<std::uint64_t>(st.st_size) > kArtifactReadLimit) return too_large();
  auto hashed = sha256_of_fd(fd.get(), kArtifactReadLimit);
  if (!hashed) return hashed.error() == EFBIG ? too_large() : unreadable(hashed.error());
  return *hashed;
}

}  // namespace

std::expected<Response, std::string> run_plugin_process(const InstalledComponent& component,
                                                        const Request& request,
                                                        const ProgressCallback& on_progress,
                                                        const std::atomic<bool>* cancel) {
  const std::string request_text = request_json(request);
  const std::vector<std::string>& command = component.manifest.runtime.command;
  if (command.empty()) return std::unexpected(std::string("cannot start \"\": no command"));

  ChildSpec spec;
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  spec.working_dir = component.dir;
  spec.input = ChildInput::Text;
  spec.input_text = request_text;
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Capture;
  spec.out_limit = kPluginOutputLimit;
  spec.err_limit = kPluginOutputLimit;
  spec.own_process_group = true;

  // The time limit counts from the start, which is when the request goes out: run_child writes
  // it while it already drains both outputs, so neither side can block the other.
  const std::uint64_t timeout_secs = component.manifest.runtime.timeoutSecs;
  ChildWatch watch;
  watch.cancel = cancel;
  watch.tick = std::chrono::milliseconds(20);
  watch.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max<std::uint64_t>(
                                                          1, std::min<std::uint64_t>(timeout_secs, 1u << 30)));
  // After the exit, lines written just before it still count; a process the component left
  // holding its output does not hold up the step, and dies with the component's group.
  watch.after_exit_quiet = std::chrono::milliseconds(200);
  std::optional<Response> last;
  LineSplitter lines([&](std::string_view line) {
    PluginReply reply = read_plugin_reply(line);
    if (auto* progress = std::get_if<Progress>(&reply)) {
      if (on_progress) on_progress(*progress);
    } else if (auto* response = std::get_if<Response>(&reply)) {
      last = std::move(*response);
    }
  });
  watch.on_stdout = [&](std::string_view piece) { lines.feed(piece); };

  auto ran = run_child(spec, watch);
  if (!ran) {
    const ChildError& error = ran.error();
    switch (error.step) {
      case ChildStep::Stdin: return std::unexpected(std::string("no stdin"));
      case ChildStep::Stdout: return std::unexpected(std::string("no stdout"));
      case ChildStep::Stderr: return std::unexpected(std::string("no stderr"));
      case ChildStep::Wait: return std::unexpected(os_error_text(error.os_error));
      case ChildStep::Start: break;
    }
    return std::unexpected(fmt::format("cannot start {}: {}", plugin_quoted(command.front()), os_error_text(error.os_error)));
  }
  switch (ran->end) {
    case ChildEnd::Cancelled: return std::unexpected(std::string("cancelled"));
    case ChildEnd::TimedOut: return std::unexpected(fmt::format("did not finish within {}s", timeout_secs));
    case ChildEnd::OutputLimit:
      return std::unexpected(fmt::format("printed more than {} bytes", kPluginOutputLimit));
    case ChildEnd::Finished: break;
  }
  lines.finish();
  const std::string err = trimmed(stderr_lines(ran->err));
  if (ran->term_signal == 0 && ran->exit_code == 0) {
    if (!last) return std::unexpected(fmt::format("did not answer with a control message. stderr: {}", err));
    return std::move(*last);
  }
  if (err.empty()) return std::unexpected(std::string("exited non-zero with no message"));
  return std::unexpected(err);
}

std::expected<std::vector<VerifiedArtifact>, std::string> check_plugin_artifacts(
    const std::string& artifact_dir, const std::vector<Artifact>& artifacts) {
  std::vector<VerifiedArtifact> verified;
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::weakly_canonical(std::filesystem::absolute(artifact_dir, ec), ec);
  if (ec) folder = std::filesystem::path(artifact_dir).lexically_normal();
  for (const Artifact& artifact : artifacts) {
    const std::string uri = trimmed(artifact.uri);
    if (uri.empty()) return std::unexpected(std::string("an artifact was declared with no uri"));
    std::filesystem::path path(uri);
    if (!path.is_absolute()) path = std::filesystem::path(artifact_dir) / path;
    auto read = read_artifact_file(path, folder, plugin_quoted(uri));
    if (!read) return std::unexpected(std::move(read.error()));
    const std::string digest = hex_encode(read->digest);
    if (artifact.hash) {
      const std::string declared = trimmed(*artifact.hash);
      if (!declared.empty() && !iequals_ascii(declared, digest))
        return std::unexpected(
            fmt::format("artifact {} was declared with hash {} and hashes to {}", plugin_quoted(uri), declared, digest));
    }
    std::string shown = path.string();
    for (char& c : shown)
      if (c == '\\') c = '/';
    verified.push_back(VerifiedArtifact{read->bytes, std::move(shown), digest, artifact.mediaType, artifact.role});
  }
  return verified;
}

}  // namespace sorbel::plugin
