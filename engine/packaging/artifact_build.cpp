/*
 * Assembles a pipeline artifact in a private staging folder, zips that folder and writes runner
 * stub, zip and trailer out as one program. Control runs top to bottom through build_artifact,
 * which calls the staging helpers in an order they depend on: secrets are replaced in the pipeline
 * first, the DuckDB program is asked for its version before extensions are looked up, and the
 * manifest is written last. The helpers share a StagedFiles record and a BuildSecrets collection.
 * Failures travel back as error texts, while lesser gaps go to the warn callback and the build
 * continues. Argument parsing and environment reading supply the two inputs, BuildOptions and
 * BuildHost.
 */
#include "engine/packaging/artifact_build.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <vector>

#include "engine/base/bridge_module.h"
#include "engine/base/files/file_text.h"
#include "engine/base/json/text.h"
#include "engine/base/files/partial_file.h"
#include "engine/base/text.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/context/duckdb_extensions.h"
#include "engine/context/process_env.h"
#include "engine/context/workspace/repository.h"
#include "engine/context/workspace/repository_build.h"
#include "engine/doc/doc_writer.h"
#include "engine/packaging/artifact_build_zip.h"
#include "engine/packaging/artifact_trailer.h"
#include "engine/packaging/build_duckdb.h"
#include "engine/packaging/build_file_list.h"
#include "engine/packaging/build_manifest.h"
#include "engine/packaging/build_secrets.h"
#include "engine/packaging/build_secrets_file.h"
#include "engine/packaging/pipeline_extensions.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using BuildStep = std::expected<void, std::string>;

// Modules built only for the engine's own tests: never part of a payload.
constexpr std::string_view kTestOnlyHelperModules[] = {"sorbel-selftest.so"};

// The longest artifact name the staging folder's name carries: the name is only there to help a
// person tell folders apart, and a file name may not pass 255 bytes.
constexpr std::size_t kStagingNameLimit = 96;

// Takes the error number as an argument, so a caller has to hand over errno before any other call
// can change it.
std::string build_system_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// The staging folder, private to this build and removed with everything in it when the build
// ends, whichever way.
class BuildStaging {
 public:
  // mkdtemp replaces the six X characters inside `pattern` itself, so the string has to be
  // writable and holds the real folder path only after the call succeeds. On failure no
  // BuildStaging exists and there is nothing to remove.
  static std::expected<BuildStaging, std::string> create(const fs::path& temp_dir, std::string_view name) {
    std::string pattern =
        (temp_dir / fmt::format("sorbel-build-{}-{}-XXXXXX", name.substr(0, kStagingNameLimit), ::getpid()))
            .string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(fmt::format("mkdir {}: {}", pattern, build_system_error(errno)));
    }
    return BuildStaging(fs::path(pattern));
  }
  // Emptying the source's path hands over ownership of the folder. Without it, the temporary that
  // create() moves into its result would delete the folder on destruction, before the build had
  // used it.
  BuildStaging(BuildStaging&& other) noexcept : root_(std::exchange(other.root_, {})) {}
  BuildStaging& operator=(BuildStaging&&) = delete;
  ~BuildStaging() {
    // An empty path marks an object that has been moved from and owns nothing.
    if (root_.empty()) return;
    // Removal errors are dropped: a destructor has nobody to report to, and the throwing overload
    // of remove_all would end the process from here.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  explicit BuildStaging(fs::path root) : root_(std::move(root)) {}
  fs::path root_;
};

// What has been staged: the payload entry names in the order written, and those to be stored as
// programs.
struct StagedFiles {
  // Becomes the manifest's file list. The zip is made from what lies on disk instead, so a file
  // staged without being added here is still packed but goes unlisted.
  std::vector<std::string> names;
  // Holds the same spelling as `names`, with forward slashes, because zip_staged_files looks
  // entries up here by their path relative to the staging folder.
  std::set<std::string> programs;
};

// Creates or truncates the file with access for the owner only. O_NOFOLLOW makes the open fail
// when the last path component is a symbolic link, so nothing is written through one.
BuildStep write_file_creating_parents(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", path.parent_path().string(), ec.message()));
  }
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return std::unexpected(fmt::format("write {}: {}", path.string(), build_system_error(errno)));
  std::size_t done = 0;
  // A write may take fewer bytes than offered, so the loop goes on from where the last one
  // stopped: of 10 bytes, a write of 4 leaves `done` at 4 and the next call offers 6. A call
  // interrupted by a signal is repeated with the same offset.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(fmt::format("write {}: {}", path.string(), build_system_error(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// An existing destination is replaced. Contents are copied as they are, without the leak guard
// that text entries pass through.
BuildStep copy_file_creating_parents(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  if (destination.has_parent_path()) {
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", destination.parent_path().string(), ec.message()));
  }
  fs::copy_file(source, destination, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    return std::unexpected(fmt::format("copy {} -> {}: {}", source.string(), destination.string(), ec.message()));
  }
  return {};
}

// Writes a text entry after the leak guard has passed it; nothing is written when it fails.
BuildStep stage_text_entry(const fs::path& staging, StagedFiles& staged, const std::string& name,
                           std::string_view text, const std::vector<SecretPair>& pairs,
                           const std::vector<std::string>& known_values, bool listed = true) {
  // The guard comes before the write, so that a refused text never reaches the staging folder,
  // from which everything is zipped.
  if (auto guarded = leak_guard(text, name, pairs, known_values); !guarded) return guarded;
  if (auto written = write_file_creating_parents(staging / name, text); !written) return written;
  // Only the manifest passes false: its text, with the list of names inside, is already complete
  // when it is staged, so it does not name itself.
  if (listed) staged.names.push_back(name);
  return {};
}

// The artifact name: the repository item's name for the pipeline id, else the id, as a slug.
std::expected<std::string, std::string> artifact_name_of(const std::vector<RepoItem>& items,
                                                         std::string_view pipeline_id) {
  // The first item with a matching id decides. With no match the id itself is turned into the
  // slug, which later names both the staging folder and the pipeline entry.
  std::string_view name = pipeline_id;
  for (const auto& item : items) {
    if (item.id == pipeline_id) {
      name = item.name;
      break;
    }
  }
  return ascii_slug(name, "pipeline");
}

// The DuckDB program, its shared library when it is a front over one, and (for a Linux target)
// the runner's helper modules and programs.
BuildStep stage_programs(const BuildOptions& options, const BuildHost& host, const fs::path& staging,
                         StagedFiles& staged, const BuildWarn& warn, DuckdbIdentity& identity,
                         ExtensionInventory& inventory) {
  // Collects each place a program may come from: the --duckdb option, the environment setting, the
  // data folder and the folder of the running program. The last is left unset when the runner's
  // own path is unknown.
  DuckdbSearch search;
  search.explicit_path = options.duckdb;
  search.env_bin = host.duckdb_env;
  search.data_home = host.data_home;
  if (host.runner_exe) search.runner_dir = host.runner_exe->parent_path();
  auto program = find_build_duckdb(search);
  // A missing program does not fail the build. `identity` and `inventory` then stay as the caller
  // made them.
  if (!program) {
    warn("sorbel-runner build: no duckdb binary found; bundle will need a duckdb on PATH");
  } else {
    // The name follows the target system, not the one the build runs on, so a Windows target gets
    // the .exe name even when built on Linux.
    const std::string entry = options.target_os == BuildTargetOs::Windows ? "bin/duckdb.exe" : "bin/duckdb";
    if (auto copied = copy_file_creating_parents(*program, staging / entry); !copied) return copied;
    staged.names.push_back(entry);
    staged.programs.insert(entry);
    // The program's bytes are needed to find out whether it relies on a separate library; the file
    // that is packed was already copied above.
    auto bytes = read_file_bytes(*program);
    if (!bytes) return std::unexpected(fmt::format("read {}: {}", program->string(), build_system_error(errno)));
    if (auto library = duckdb_shared_library(*program, *bytes)) {
      // Whatever the library is called at its source, it is packed under this fixed name in the
      // same folder as the program. It is not added to `programs`, since it is loaded and not
      // started.
      if (auto copied = copy_file_creating_parents(*library, staging / "bin/libduckdb.so"); !copied) return copied;
      staged.names.push_back("bin/libduckdb.so");
    }
    // A bare name would be looked up on PATH when started; the probe must ask the file packed.
    std::error_code abs_ec;
    fs::path absolute = fs::absolute(*program, abs_ec);
    identity = probe_duckdb_identity(abs_ec ? *program : absolute);
    // What the packed program has built in needs no file and no network where it runs. A program
    // for another system cannot be asked here; the extensions every DuckDB has built in are
    // known without asking.
    if (options.target_os == kBuildHostOs) inventory = probe_extension_inventory(abs_ec ? *program : absolute);
  }

  // Helpers are packed for a Linux target only; an empty helper folder path means there are none
  // to look for.
  if (options.target_os != BuildTargetOs::Linux || host.helper_dir.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(host.helper_dir, ec);
  // An unreadable helper folder gives a warning and success, because pipelines whose steps use no
  // helper module still work.
  if (ec) {
    warn(fmt::format("sorbel-runner build: helper folder {} cannot be read ({}); steps that need its modules "
                     "will fail in the artifact",
                     host.helper_dir.string(), ec.message()));
    return {};
  }
  // The paths are gathered first and copied in a second loop, so the copying does not run while
  // the folder is being listed.
  std::vector<fs::path> helpers;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    // Only names beginning with "sorbel-" qualify, and the test modules are taken out even though
    // they carry that prefix: "sorbel-selftest.so" is skipped here.
    if (!file.starts_with("sorbel-") ||
        std::find(std::begin(kTestOnlyHelperModules), std::end(kTestOnlyHelperModules), file) !=
            std::end(kTestOnlyHelperModules)) {
      continue;
    }
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a symbolic link is passed over even when it
    // points to a regular file, as are folders.
    if (!fs::is_regular_file(it->symlink_status(type_ec)) || type_ec) continue;
    helpers.push_back(it->path());
  }
  for (const auto& helper : helpers) {
    const std::string file = helper.filename().string();
    const std::string entry = "lib/sorbel/" + file;
    if (auto copied = copy_file_creating_parents(helper, staging / entry); !copied) return copied;
    staged.names.push_back(entry);
    std::error_code perm_ec;
    auto perms = fs::status(helper, perm_ec).permissions();
    // Permission bits are read from the source helper. A shared module is never marked, even with
    // mode 0755; another helper is marked when its owner may execute it. If the status cannot be
    // read, the permissions returned are the "unknown" value.
    if (!file.ends_with(".so") && (perms & fs::perms::owner_exec) != fs::perms::none) staged.programs.insert(entry);
  }
  return {};
}

// The extension files the pipeline needs, from DuckDB's per-user folder of this version and
// platform. Only an extension in `without_layer` is named when it cannot be packed: the engine's
// own layer runs the other nodes where their extension is missing.
BuildStep stage_extensions(BuildTargetOs target_os, const BuildHost& host, const fs::path& staging,
                           StagedFiles& staged, const BuildWarn& warn, const DuckdbIdentity& identity,
                           const std::set<std::string>& needed, const std::set<std::string>& without_layer) {
  // Both values are parts of the extension folder's path, so without either one there is no place
  // to look.
  if (!identity.version || !identity.platform) return {};
  // DuckDB keeps extensions under the user's home: USERPROFILE on Windows, HOME elsewhere.
  const auto& home = target_os == BuildTargetOs::Windows ? host.user_profile : host.home;
  // Only the home variable belonging to the target system is consulted: a Windows target with
  // USERPROFILE unset ends here even if HOME is set.
  if (!home) {
    warn("sorbel-runner build: cannot resolve user home; skipping extensions");
    return {};
  }
  // The version and platform become folder names: a program answering with a separator or a
  // dot-dot could otherwise point the copy anywhere.
  auto plain_component = [](const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
           text.find('\0') == std::string::npos;
  };
  // An answer that fails the check skips the extensions without a warning and leaves the rest of
  // the build to go on.
  if (!plain_component(*identity.version) || !plain_component(*identity.platform)) return {};
  // With version "v1" and platform "p" this gives <home>/.duckdb/extensions/v1/p.
  const fs::path source = *home / ".duckdb" / "extensions" / *identity.version / *identity.platform;
  if (needed.empty()) return {};
  std::error_code ec;
  const bool any_without_layer =
      std::any_of(needed.begin(), needed.end(), [&](const std::string& n) { return without_layer.contains(n); });
  // A missing folder is worth a warning only if some needed extension has no fallback in the
  // engine's own layer; otherwise the function ends quietly.
  if (!fs::is_directory(source, ec)) {
    if (!any_without_layer) return {};
    warn(fmt::format("sorbel-runner build: extension dir not found ({}); connectors needing extensions will fail "
                     "offline",
                     source.string()));
    return {};
  }
  // Unlike a missing folder, one that exists but cannot be opened for listing fails the build.
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(fmt::format("read_dir {}: {}", source.string(), ec.message()));
  std::set<std::string> found;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    // Tested before the suffixes, so a name with ".tmp-" anywhere in it is left out even if it
    // ends like an extension.
    if (file.find(".tmp-") != std::string::npos) continue;
    std::string_view base = file;
    // An extension and its .info companion reduce to the same base name, so both are packed:
    // "json.duckdb_extension" and "json.duckdb_extension.info" both give "json". Files with any
    // other ending are ignored.
    if (base.ends_with(".duckdb_extension.info")) {
      base.remove_suffix(std::string_view(".duckdb_extension.info").size());
    } else if (base.ends_with(".duckdb_extension")) {
      base.remove_suffix(std::string_view(".duckdb_extension").size());
    } else {
      continue;
    }
    if (!needed.contains(std::string(base))) continue;
    // Repeats DuckDB's own folder layout below bin/, next to the packed program, and keeps the
    // full file name and not just the base.
    const std::string entry = fmt::format("bin/.duckdb/extensions/{}/{}/{}", *identity.version, *identity.platform, file);
    if (auto copied = copy_file_creating_parents(it->path(), staging / entry); !copied) return copied;
    staged.names.push_back(entry);
    found.emplace(base);
  }
  // Compares what was needed with what was copied. An extension the engine's layer can stand in
  // for is passed over in silence; the others are warned about one by one.
  for (const auto& name : needed) {
    if (found.contains(name) || !without_layer.contains(name)) continue;
    warn(fmt::format("sorbel-runner build: needed extension '{}' not found in {}; the nodes that need it run only "
                     "where it is installed (a run does not download extensions unless SORBEL_EXTENSION_DOWNLOADS=1)",
                     name, source.string()));
  }
  return {};
}

// The context files of the repository, with their secret variables as placeholders.
BuildStep stage_contexts(const BuildOptions& options, const std::vector<RepoItem>& items, const fs::path& staging,
                         StagedFiles& staged, BuildSecrets& secrets, const std::vector<std::string>& known_values) {
  for (const auto& item : items) {
    if (item.type != kRepoTypeContext) continue;
    // The choice is made by the context's name, while the file read and the entry written use its
    // id. Without a chosen context, all of them are packed.
    if (options.context && item.name != *options.context) continue;
    auto path = repository_payload_path(options.workspace, "contexts", item.id);
    if (!path) return std::unexpected(path.error().message());
    std::error_code ec;
    // A context listed in the repository but without a file on disk is skipped and is no error.
    if (!fs::exists(*path, ec)) continue;
    auto text = read_utf8_text_file(*path);
    if (!text) return std::unexpected(fmt::format("read {}: {}", path->string(), text.error().reason));
    auto parsed = parse_json_text(*text);
    if (!parsed) return std::unexpected(fmt::format("parse context file: {}", parsed.error()));
    // Changes the parsed document in place and has to come before json_to_pretty below, so that
    // the staged text is made from the placeholders and not from the values.
    rewrite_context_secrets(*parsed, secrets);
    const std::string entry = fmt::format("contexts/{}.json", item.id);
    if (auto staged_ok = stage_text_entry(staging, staged, entry, json_to_pretty(*parsed), secrets.pairs, known_values);
        !staged_ok) {
      return staged_ok;
    }
  }
  return {};
}

// uv.lock and pyproject.toml when a Python step needs its environment pinned.
BuildStep stage_python_files(const BuildOptions& options, const PipelineDoc& doc, const fs::path& staging,
                             StagedFiles& staged, const BuildSecrets& secrets,
                             const std::vector<std::string>& known_values, const BuildWarn& warn) {
  bool has_python = std::any_of(doc.nodes.begin(), doc.nodes.end(),
                                [](const PipelineNode& node) { return node.data.componentId == "code.python"; });
  // Pipelines without a code.python node get neither the files nor the notice about a missing lock
  // file.
  if (!has_python) return {};
  bool copied_any = false;
  // Each file is optional by itself. One that exists but cannot be read as UTF-8 text fails the
  // build, and one that is found passes the leak guard like every other text entry.
  for (std::string_view file : {"uv.lock", "pyproject.toml"}) {
    const fs::path path = options.workspace / file;
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    auto text = read_utf8_text_file(path);
    if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error().reason));
    if (auto staged_ok = stage_text_entry(staging, staged, std::string(file), *text, secrets.pairs, known_values);
        !staged_ok) {
      return staged_ok;
    }
    copied_any = true;
  }
  if (!copied_any) {
    warn("sorbel: this pipeline has a code.python step and the workspace has no uv.lock, so the bundle cannot pin "
         "its Python environment. The target will run against whatever interpreter it has. Commit a uv.lock to "
         "make it reproducible.");
  }
  return {};
}

// The zip of every staged file, in payload order.
std::expected<std::string, std::string> zip_staged_files(const fs::path& staging, const StagedFiles& staged) {
  std::vector<fs::path> files;
  // Walks the folder on disk instead of using staged.names, which is how the unlisted manifest
  // gets into the payload.
  if (auto listed = list_files_recursive(staging, files); !listed) return std::unexpected(listed.error());
  std::vector<PayloadEntry> entries;
  entries.reserve(files.size());
  for (const auto& file : files) {
    std::error_code ec;
    fs::path relative = fs::relative(file, staging, ec);
    // A path that is empty or starts with ".." would give an entry name pointing outside the
    // payload, so it ends the build.
    if (ec || relative.empty() || *relative.begin() == "..") {
      return std::unexpected(fmt::format("strip prefix {}: {}", staging.string(),
                                         ec ? ec.message() : std::string("not inside the staging folder")));
    }
    PayloadEntry entry;
    entry.name = relative.generic_string();
    std::replace(entry.name.begin(), entry.name.end(), '\\', '/');
    // The executable flag comes from the set filled during staging, not from the mode of the
    // staged file.
    entry.executable = staged.programs.contains(entry.name);
    entries.push_back(std::move(entry));
  }
  // The order of a folder listing is not fixed, so the entries are sorted by payload_path_less
  // before they are written.
  std::sort(entries.begin(), entries.end(),
            [](const PayloadEntry& a, const PayloadEntry& b) { return payload_path_less(a.name, b.name); });
  // Contents are loaded after sorting, and all of them are held in memory until the zip is
  // complete.
  for (auto& entry : entries) {
    const fs::path path = staging / entry.name;
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), build_system_error(errno)));
    entry.bytes = std::move(*bytes);
  }
  return write_payload_zip(entries);
}

// Stub, payload and trailer into a hidden file beside the target, made a program and renamed
// onto the target.
BuildStep write_artifact_file(const fs::path& out, std::string_view stub, std::string_view payload) {
  std::error_code ec;
  if (out.has_parent_path()) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("mkdir {}: {}", out.parent_path().string(), ec.message()));
  }
  // From here on the target itself is not opened; only publish() at the end puts the finished file
  // in its place.
  auto partial = PartialFile::create(out);
  if (!partial) return std::unexpected(fmt::format("write {}: {}", out.string(), partial.error().message()));
  // There is no O_CREAT: the file has to exist already from PartialFile::create, and a symbolic
  // link in its place is refused.
  UniqueFd fd(::open(partial->path().c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  // Takes errno as a parameter so that the value is fixed at the call, and builds the text before
  // discard(), whose own system calls could change errno. The message names the target, not the
  // hidden file.
  auto fail = [&](int code) {
    std::string text = fmt::format("write {}: {}", out.string(), build_system_error(code));
    partial->discard();
    return std::unexpected(std::move(text));
  };
  if (!fd.valid()) return fail(errno);
  const std::string trailer = artifact_trailer(payload.size());
  // The trailer comes last and is made from the payload's size alone. Each piece shrinks from the
  // front as its bytes are written, so a partial write continues with the rest.
  for (std::string_view piece : {stub, payload, std::string_view(trailer)}) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd.get(), piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The mode is set and the data flushed to disk before the rename, so that the target's name does
  // not come to stand for a file lacking its execute bit or its contents.
  if (::fchmod(fd.get(), 0755) != 0 || ::fsync(fd.get()) != 0) return fail(errno);
  // Closes the descriptor before publishing, so the file is no longer open for writing when it
  // takes its final name; Linux refuses to start a program that is open for writing.
  fd.reset();
  if (auto published = partial->publish(); !published) {
    return std::unexpected(fmt::format("write {}: {}", out.string(), published.error().message()));
  }
  return {};
}

}  // namespace

std::string_view build_secrets_mode_name(BuildSecretsMode mode) {
  switch (mode) {
    case BuildSecretsMode::Env: return "env";
    case BuildSecretsMode::Passphrase: return "passphrase";
  }
  // Reached only by a value that matches none of the enumerators.
  return "env";
}

std::string_view build_target_os_name(BuildTargetOs os) {
  switch (os) {
    case BuildTargetOs::Windows: return "windows";
    case BuildTargetOs::Linux: return "linux";
    case BuildTargetOs::Macos: return "macos";
  }
  // As in build_secrets_mode_name, reached only by a value outside the enumerators.
  return "linux";
}

std::expected<BuildOptions, std::string> parse_build_args(std::span<const std::string> args) {
  BuildOptions options;
  // These record that a flag was given, not that its value is usable: an empty text after --out
  // still counts as given.
  bool have_workspace = false;
  bool have_pipeline = false;
  bool have_out = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    // Unknown flags are turned away before the value is looked for, so a lone "--foo" at the end
    // is reported as unknown and not as lacking a value. A new flag needs an entry here and a
    // branch below.
    constexpr std::string_view kFlags[] = {"--workspace", "--pipeline-id", "--out", "--context", "--secrets",
                                           "--stub", "--duckdb", "--target-os", "--target-arch"};
    if (std::find(std::begin(kFlags), std::end(kFlags), flag) == std::end(kFlags)) {
      return std::unexpected(fmt::format("unknown build argument: {}", flag));
    }
    if (i + 1 >= args.size()) return std::unexpected(fmt::format("{} needs a value", flag));
    // Moves the index past the value, so the value is never examined as a flag: "--out --context"
    // sets out to "--context".
    const std::string& value = args[++i];
    if (flag == "--workspace") {
      options.workspace = value;
      have_workspace = true;
    } else if (flag == "--pipeline-id") {
      options.pipeline_id = value;
      have_pipeline = true;
    } else if (flag == "--out") {
      options.out = value;
      have_out = true;
    } else if (flag == "--context") {
      options.context = value;
    } else if (flag == "--secrets") {
      if (value == "env") {
        options.secrets = BuildSecretsMode::Env;
      } else if (value == "passphrase") {
        options.secrets = BuildSecretsMode::Passphrase;
      } else {
        return std::unexpected(fmt::format("--secrets must be env|passphrase, got {}", value));
      }
    } else if (flag == "--stub") {
      options.stub = value;
    } else if (flag == "--duckdb") {
      options.duckdb = value;
    } else if (flag == "--target-os") {
      if (value == "windows") {
        options.target_os = BuildTargetOs::Windows;
      } else if (value == "linux") {
        options.target_os = BuildTargetOs::Linux;
      } else if (value == "macos") {
        options.target_os = BuildTargetOs::Macos;
      } else {
        return std::unexpected(fmt::format("--target-os must be windows|linux|macos, got {}", value));
      }
    } else {
      // Only --target-arch is left at this point. A flag added to kFlags without its own branch
      // would end up here and overwrite the architecture. The text is taken as given, with no list
      // of accepted values.
      options.target_arch = value;
    }
  }
  // Checked after the loop so that the flags may come in any order. When several are missing, only
  // the first in this order is reported.
  if (!have_workspace) return std::unexpected("build: --workspace is required");
  if (!have_pipeline) return std::unexpected("build: --pipeline-id is required");
  if (!have_out) return std::unexpected("build: --out is required");
  return options;
}

// Leaves is_sealed unset; a caller that wants sealed values recognised has to assign it before
// build_artifact.
BuildHost build_host_from_environment() {
  BuildHost host;
  // Treats an unset variable, an empty one and one that is not valid UTF-8 alike, as absent.
  auto usable = [](const char* name) -> std::optional<std::string> {
    auto value = get_env_var(name);
    if (!value || value->empty() || !is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  host.duckdb_env = get_env_var("SORBEL_DUCKDB_BIN");
  if (auto home = usable("HOME")) host.home = fs::path(*home);
  if (auto profile = usable("USERPROFILE")) host.user_profile = fs::path(*profile);
  // A relative XDG_DATA_HOME is ignored as if unset: "data" with HOME=/home/u gives
  // /home/u/.local/share. With no usable HOME either, data_home stays absent.
  if (auto data = usable("XDG_DATA_HOME"); data && fs::path(*data).is_absolute()) {
    host.data_home = fs::path(*data);
  } else if (host.home) {
    host.data_home = *host.home / ".local" / "share";
  }
  host.passphrase = usable("SORBEL_BUNDLE_PASSPHRASE");
  std::error_code ec;
  host.temp_dir = fs::temp_directory_path(ec);
  if (ec) host.temp_dir = "/tmp";
  // When the program's own path cannot be found, runner_exe stays absent and build_artifact can
  // succeed only with --stub.
  if (auto exe = current_exe_path()) host.runner_exe = *exe;
  host.helper_dir = bridge_folder();
  return host;
}

std::expected<fs::path, std::string> build_artifact(const BuildOptions& options, const BuildHost& host,
                                                    const BuildWarn& warn) {
  auto resolved = load_repository_items(options.workspace, options.pipeline_id, options.context);
  if (!resolved) return std::unexpected(resolved.error().message());
  PipelineDoc doc = std::move(resolved->document);
  // A reference into `resolved`, which therefore has to outlive every later step. Only the
  // document has been moved out of it.
  const std::vector<std::string>& known_values = resolved->secret_values;

  auto items = read_repository(options.workspace);
  if (!items) return std::unexpected(items.error().display());
  auto name = artifact_name_of(*items, options.pipeline_id);
  if (!name) return std::unexpected(name.error());
  const bool cross_os = options.target_os != kBuildHostOs;

  // This local object owns the folder, so each return below removes it, on success as well as on
  // error.
  auto staging_folder = BuildStaging::create(host.temp_dir, *name);
  if (!staging_folder) return std::unexpected(staging_folder.error());
  const fs::path& staging = staging_folder->root();
  StagedFiles staged;

  BuildSecrets secrets;
  // Has to run before the pipeline is written out, since it replaces the values in `doc` itself
  // and collects them in `secrets` for the leak guard.
  rewrite_pipeline_secrets(doc, known_values, secrets);
  std::set<std::string> sealed_names;
  if (host.is_sealed) {
    for (const auto& pair : secrets.pairs) {
      // A sealed value only produces a warning, which carries the name alone. The name is
      // remembered so that passphrase mode can leave the value out further down.
      if (!host.is_sealed(pair.value)) continue;
      sealed_names.insert(pair.name);
      warn(fmt::format("sorbel-runner build: the value of {} is sealed with this workspace's key, which the "
                       "artifact does not carry; set {} in the environment where the artifact runs",
                       pair.name, pair.name));
    }
  }

  // Filled by stage_programs and read afterwards: the inventory to drop built-in extensions, the
  // identity to find the extension folder and to fill the manifest.
  DuckdbIdentity identity;
  ExtensionInventory inventory;
  if (auto programs = stage_programs(options, host, staging, staged, warn, identity, inventory); !programs) {
    return std::unexpected(programs.error());
  }
  // An extension built into DuckDB (parquet, json, ...) is loaded from the program itself: it is
  // neither packed nor missing.
  std::set<std::string> needed;
  for (const std::string& extension : pipeline_extensions(doc))
    if (inventory.presence(extension) != ExtensionPresence::BuiltIn) needed.insert(extension);
  const std::set<std::string> without_layer = extensions_without_layer(doc);
  if (auto extensions =
          stage_extensions(options.target_os, host, staging, staged, warn, identity, needed, without_layer);
      !extensions) {
    return std::unexpected(extensions.error());
  }
  // Joins the needed extensions that have no fallback layer, in the set's sorted order, for one
  // warning: "a" and "b" become "a, b". If it stays empty, a cross-OS build has nothing to warn
  // about.
  std::string unpacked;
  for (const auto& extension : needed)
    if (without_layer.contains(extension)) unpacked += (unpacked.empty() ? "" : ", ") + extension;
  if (cross_os && !unpacked.empty()) {
    warn(fmt::format("sorbel-runner build: cross-OS build cannot pack extensions ({}); the nodes that need them run "
                     "only where the target host has them installed (a run does not download extensions unless "
                     "SORBEL_EXTENSION_DOWNLOADS=1)",
                     unpacked));
  }

  std::string pipeline_text;
  write_pipeline_doc_pretty(doc, pipeline_text);
  const std::string pipeline_entry = fmt::format("pipeline/{}.json", *name);
  if (auto done = stage_text_entry(staging, staged, pipeline_entry, pipeline_text, secrets.pairs, known_values); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = stage_contexts(options, *items, staging, staged, secrets, known_values); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = stage_python_files(options, doc, staging, staged, secrets, known_values, warn); !done) {
    return std::unexpected(done.error());
  }
  // Comes after every context has been read and before the secrets are turned into names or values
  // below, so that both modes work from the merged pairs.
  merge_context_secrets(secrets);

  if (options.secrets == BuildSecretsMode::Env) {
    if (auto done = stage_text_entry(staging, staged, "secrets.env.example", secret_names_text(secrets.pairs),
                                     secrets.pairs, known_values);
        !done) {
      return std::unexpected(done.error());
    }
  } else {
    // The passphrase is asked for only in this mode; an env build runs without one.
    if (!host.passphrase) return std::unexpected("--secrets passphrase requires SORBEL_BUNDLE_PASSPHRASE in the environment");
    // A sealed text is no use where the artifact runs; its name stays to be set there.
    std::vector<SecretPair> packed;
    for (const auto& pair : secrets.pairs)
      if (!sealed_names.contains(pair.name)) packed.push_back(pair);
    std::string plaintext = secret_values_text(packed);
    auto encrypted = encrypt_bundle_secrets(plaintext, *host.passphrase);
    std::fill(plaintext.begin(), plaintext.end(), '\0');
    if (!encrypted) return std::unexpected(encrypted.error());
    // Encrypted bytes are written directly and not through stage_text_entry, so the name has to be
    // added to the list by hand.
    if (auto written = write_file_creating_parents(staging / "secrets.enc", *encrypted); !written) {
      return std::unexpected(written.error());
    }
    staged.names.push_back("secrets.enc");
  }

  BuildManifest manifest;
  manifest.name = *name;
  manifest.pipeline_id = options.pipeline_id;
  manifest.context = options.context;
  // With the default options this gives "linux-x86_64". It describes the target, not the machine
  // the build runs on.
  manifest.built_os_arch = fmt::format("{}-{}", build_target_os_name(options.target_os), options.target_arch);
  manifest.duckdb_version = identity.version;
  manifest.duckdb_platform = identity.platform;
  // Copies the names as they stand now, so anything listed has to be staged before this line.
  manifest.files = staged.names;
  if (auto done = stage_text_entry(staging, staged, "manifest.json", build_manifest_text(manifest), secrets.pairs,
                                   known_values, /*listed=*/false);
      !done) {
    return std::unexpected(done.error());
  }

  // Packs whatever is in the staging folder at this moment; a file staged later would be missing
  // from the artifact.
  auto payload = zip_staged_files(staging, staged);
  if (!payload) return std::unexpected(payload.error());

  fs::path stub_path;
  // An explicit --stub wins over the running program, which is what lets a build for another
  // system start from that system's runner.
  if (options.stub) {
    stub_path = *options.stub;
  } else if (host.runner_exe) {
    stub_path = *host.runner_exe;
  } else {
    return std::unexpected(fmt::format("current_exe: {}", current_exe_path().error()));
  }
  auto stub = read_file_bytes(stub_path);
  if (!stub) return std::unexpected(fmt::format("read stub {}: {}", stub_path.string(), build_system_error(errno)));

  // The first step that touches the output location; every failure above returns before
  // options.out or its parent folders are created or changed.
  if (auto written = write_artifact_file(options.out, *stub, *payload); !written) return std::unexpected(written.error());
  return options.out;
}

}  // namespace sorbel
