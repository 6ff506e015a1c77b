/*
 * Maps a connection name to a JSON file in the workspace and moves its value between memory and
 * disk. Reads and writes both take their path from connection_file_path, which checks the name
 * first. Loading reads under a size cap, parses, and asks for the workspace key only if sealed
 * text is present; saving seals a copy, serialises it and replaces the file by rename. The file
 * helpers report errno values, which the public functions turn into config errors.
 */
#include "secrets/connection_file.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/unique_fd.h"
#include "secrets/sealed_value.h"
#include "secrets/workspace_key.h"
#include "secrets/secrets_internal.h"

namespace sorbel {

namespace {

using secrets_internal::errno_text;
using secrets_internal::random_suffix;


// The name as it can be shown: control bytes (NUL above all) written as \xNN.
std::string printable_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
    // the < 0x20 test, but as 195 it is copied unchanged. A newline comes out as \x0a.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) out += fmt::format("\\x{:02x}", u);
    else out += c;
  }
  return out;
}

// The whole file, or the errno of the failure.
// A connection file is a few hundred bytes; anything near this is a wrong file in its place.
constexpr std::size_t kConnectionFileCap = std::size_t{16} << 20;

std::expected<std::string, int> read_whole(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO under a connection's name from hanging the run.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
  if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
  // The cap is 16 << 20 = 16777216 bytes, and a file of exactly that size still passes. An
  // oversized file is refused here before any of it is read.
  if (static_cast<std::uint64_t>(st.st_size) > kConnectionFileCap) return std::unexpected(EFBIG);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow while it is read.
    if (out.size() > kConnectionFileCap) return std::unexpected(EFBIG);
  }
  return out;
}

// The parser's message with its exception tag dropped and without the "last read" excerpt:
// that excerpt is file text, and in a connection file it may be a password.
std::string parse_error_text(const nlohmann::json::parse_error& e) {
  std::string text = e.what();
  if (auto tag_end = text.find("] "); text.starts_with("[json.exception") && tag_end != std::string::npos)
    text.erase(0, tag_end + 2);
  // Erases to the end of the message, so an "expected ..." part after the excerpt goes too.
  if (auto excerpt = text.find("; last read:"); excerpt != std::string::npos) text.erase(excerpt);
  return text;
}

// Writes `text` whole under a private temporary name beside `path`, then renames it over
// `path`; on failure the old file is untouched and the temporary file is removed.
std::expected<void, int> replace_file(const std::filesystem::path& path, std::string_view text) {
  // Staying in the same directory keeps the rename within one file system, where it replaces the
  // target atomically. For db.json the name is .db.json.SUFFIX.tmp.
  const auto tmp = path.parent_path() /
                   fmt::format(".{}.{}.tmp", path.filename().string(), random_suffix());
  // O_EXCL makes a name collision fail instead of reusing another file, and the return below does
  // not go through fail, which would unlink that file. Mode 0600 holds before the first byte is
  // written and stays with the file through the rename.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::unexpected(errno);
  // Takes the errno by value, read before unlink can change it.
  auto fail = [&](int err) -> std::expected<void, int> {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) return fail(EIO);
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk and close must succeed before the rename; otherwise the name
  // could point at an incomplete file after a crash.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (fd.close() != 0) return fail(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

Result<void> check_connection_name(std::string_view name) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it.
  const bool bad = name.empty() || name == "." || name == ".." ||
                   name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad)
    return config_error(fmt::format("invalid connection name '{}': a connection name is one plain "
                                    "file name, without '/', '\\' or NUL, and not '.' or '..'",
                                    printable_name(name)));
  return {};
}

Result<std::filesystem::path> connection_file_path(const std::filesystem::path& workspace,
                                                   std::string_view name) {
  TRY(check_connection_name(name));
  // The suffix is appended to the text, so a dotted name keeps its dots: db.prod becomes
  // db.prod.json.
  return workspace / "connections" / (std::string(name) + ".json");
}

Result<Json> read_connection_file(const std::filesystem::path& workspace, std::string_view name) {
  TRY_ASSIGN(auto path, connection_file_path(workspace, name));
  auto text = read_whole(path);
  if (!text && text.error() == EFBIG)
    return config_error(fmt::format("connection '{}': {} is larger than {} bytes", name, path.string(),
                                    kConnectionFileCap));
  if (!text) {
    std::error_code ec;
    const std::filesystem::path looked_for = std::filesystem::absolute(path, ec);
    return config_error(fmt::format("connection '{}' not found under {} ({}): there is no {}", name,
                                    workspace.string(), errno_text(text.error()),
                                    (ec ? path : looked_for).string()));
  }
  Json value;
  try {
    value = Json::parse(*text);
  } catch (const nlohmann::json::parse_error& e) {
    return config_error(fmt::format("connection '{}': invalid JSON: {}", name, parse_error_text(e)));
  } catch (const std::exception&) {
    // Other parser exceptions, such as out_of_range for 1e999, can quote file text too, so their
    // message is left out.
    return config_error(fmt::format("connection '{}': invalid JSON", name));
  }
  return value;
}

Result<Json> load_connection(const std::filesystem::path& workspace, std::string_view name) {
  TRY_ASSIGN(Json value, read_connection_file(workspace, name));
  if (!contains_sealed_value(value)) return value;
  auto key = load_or_create_workspace_key(workspace, false);
  if (!key)
    return config_error(fmt::format(
        "connection '{}' holds encrypted fields but {} is missing - copy the workspace key or "
        "re-enter the secrets",
        name, workspace_key_path(workspace).string()));
  TRY(seal_secret_fields(value, *key, name, SealDirection::Open));
  // In the Open direction a value that does not authenticate stays sealed and no error is
  // returned. Looking for leftovers is therefore how a wrong key, or a v2 value from a file since
  // renamed, is noticed.
  if (contains_sealed_value(value))
    return config_error(
        fmt::format("connection '{}' could not be decrypted with the workspace key (wrong key?)", name));
  return value;
}

Result<void> save_connection(const std::filesystem::path& workspace, std::string_view name,
                             const Json& connection) {
  TRY_ASSIGN(auto path, connection_file_path(workspace, name));
  // Sealing rewrites members in place; the copy leaves the caller's value in plain text.
  Json sealed = connection;
  // A connection with nothing to seal must not cause a key to be created.
  if (has_fields_to_seal(sealed)) {
    TRY_ASSIGN(auto key, load_or_create_workspace_key(workspace, true));
    TRY(seal_secret_fields(sealed, key, name, SealDirection::Seal));
  }
  std::string text;
  try {
    text = sealed.dump(2);
  } catch (const std::exception&) {
    return config_error(
        fmt::format("write connection '{}': it holds text that is not valid UTF-8", name));
  }
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return config_error(fmt::format("write connection '{}': {}", name, ec.message()));
  if (auto written = replace_file(path, text); !written)
    return config_error(fmt::format("write connection '{}': {}", name, errno_text(written.error())));
  return {};
}

}  // namespace sorbel
