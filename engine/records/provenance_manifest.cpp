/*
 * Builds a signed JSON envelope for a run and checks such envelopes later. Writing assembles a
 * body object, renders it as canonical text, signs that text with the workspace's seed and stores
 * body, public key and signature together. Verification renders the parsed body through the same
 * function, so both directions depend on append_canonical giving identical bytes. Files are first
 * written whole under a temporary name, then renamed when replacing is allowed, or linked for the
 * key, which must not be replaced. The low-level helpers return errno values; the functions above
 * them turn these into prefixed messages.
 */
#include "engine/records/provenance_manifest.h"

#include "engine/base/json/text.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/base/base64_text.h"
#include "engine/base/sha256.h"
#include "engine/base/unicode_chars.h"
#include "engine/base/unique_fd.h"
#include "engine/base/utf8.h"
#include "engine/context/placeholders/context_vars.h"
#include "engine/doc/doc_writer.h"
#include "engine/exec/python/environment.h"
#include "engine/exec/duckdb/stage_probes.h"
#include "engine/sqltools/sql_export.h"

namespace sorbel {

namespace {

namespace fs = std::filesystem;

// Also the cap given to read_small_file, which reads one byte further, so an overlong key file
// comes back as 33 bytes and fails the exact size check.
constexpr std::size_t kSeedBytes = 32;
// The fixed length of an Ed25519 signature: it sizes the buffer when signing and is the only
// decoded length accepted when verifying.
constexpr std::size_t kSignatureBytes = 64;
// A manifest is a few kilobytes plus its lineage; a file far larger is not one.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} << 20;

std::string errno_message(int err) { return std::strerror(err); }

// The last OpenSSL error's text, or a fallback when the queue is empty.
std::string openssl_error_text() {
  // Takes the earliest queued entry and drops the others, so a later failure on this thread does
  // not report a leftover one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Bytes from the kernel's secure random source, or the errno of the failure.
std::expected<std::string, int> os_random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // getrandom may hand over fewer bytes than asked, so each round continues at `got`; an
  // interrupted call is simply repeated.
  std::size_t got = 0;
  while (got < count) {
    ssize_t n = ::getrandom(out.data() + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// A temporary file beside `target`, created exclusively under a random name (no other process
// can plant a file or link there first), holding `bytes` synced to disk. Its path, or the errno.
std::expected<fs::path, int> write_exclusive_temp(const fs::path& target, std::string_view bytes,
                                                  mode_t mode) {
  // Eight random bytes in hex: "manifest.key" becomes ".manifest.key.<hex>.tmp". It sits in the
  // target's own folder because rename and link work only within one file system.
  auto suffix = os_random_bytes(8);
  if (!suffix) return std::unexpected(suffix.error());
  fs::path tmp = target.parent_path() / ("." + target.filename().string() + "." + hex_encode(*suffix) + ".tmp");
  // The mode applies from creation, less the umask, so a key made with 0600 is closed to other
  // users even while it is being written.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd.valid()) return std::unexpected(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes; `done` marks where the next one resumes.
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before the cleanup, since unlink may overwrite errno.
      int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The content is flushed before the caller gives the file its final name; otherwise a crash
  // could leave that name on a file whose data had not reached the disk.
  if (::fsync(fd.get()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return tmp;
}

// Replaces `target` whole with `bytes`: a reader sees the old file or the new one.
std::expected<void, std::string> replace_with(const fs::path& target, std::string_view bytes,
                                              mode_t mode) {
  auto tmp = write_exclusive_temp(target, bytes, mode);
  if (!tmp) return std::unexpected(errno_message(tmp.error()));
  // Until this succeeds the target is untouched; on failure the temporary file is removed and the
  // old content stays.
  if (::rename(tmp->c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(errno_message(err));
  }
  return {};
}

// At most `cap` + 1 bytes of a regular file, not following a link in its place.
std::expected<std::string, std::string> read_small_file(const fs::path& path, std::size_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer; the type check below then
  // turns it away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(errno_message(errno));
  struct stat st{};
  // Asks about the open descriptor rather than the path, so the file that is checked is the file
  // that is read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_message(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
  std::string out;
  char buf[65536];
  // Stops one byte past the cap: with a cap of 32, a 40-byte file returns 33 bytes. That is still
  // a success here, so the caller must compare the size to notice a file that is too long.
  while (out.size() <= cap) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap + 1 - out.size()));
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(errno_message(errno));
    }
  }
  return out;
}

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The workspace's signing seed: read when manifest.key exists, else made, stored and published.
std::expected<std::string, std::string> workspace_signing_seed(const fs::path& workspace) {
  fs::path dir = workspace / ".sorbel" / "keys";
  fs::path key_file = dir / "manifest.key";
  // Used on two paths: when the key exists at the start, and when another process publishes one
  // first.
  auto read_seed = [&]() -> std::expected<std::string, std::string> {
    auto seed = read_small_file(key_file, kSeedBytes);
    if (!seed) return std::unexpected("read signing key: " + seed.error());
    if (seed->size() != kSeedBytes) return std::unexpected(std::string("signing key file is not 32 bytes"));
    return seed;
  };
  struct stat st{};
  // lstat sees a symbolic link itself, even a dangling one. Whatever stands under the key's name
  // is therefore read or reported as an error, and a new key is made only when lstat finds nothing
  // there.
  if (::lstat(key_file.c_str(), &st) == 0) return read_seed();

  std::error_code ec;
  // Only the outer folder is made here, with default permissions; the keys folder is made
  // separately so that it starts out as 0700.
  fs::create_directories(workspace / ".sorbel", ec);
  if (ec) return std::unexpected("create keys dir: " + ec.message());
  // The private key's folder is the owner's alone, whoever made it.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected("create keys dir: " + errno_message(errno));
    // An existing entry must be a real directory: lstat does not follow a link, so a link to a
    // folder is refused as well.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return std::unexpected("create keys dir: " + errno_message(ENOTDIR));
    // The mask 077 picks the group and other bits: 0755 leaves 055 and is tightened, while 0700
    // leaves 0 and is not touched. Only the folder's owner attempts the change.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::chmod(dir.c_str(), 0700);
  }
  auto seed = os_random_bytes(kSeedBytes);
  if (!seed) return std::unexpected("generate key: " + errno_message(seed.error()));
  // Written whole under a private temporary name, then linked into place: a link never replaces
  // a key another process made meanwhile, and no reader ever sees a key cut short.
  auto tmp = write_exclusive_temp(key_file, *seed, 0600);
  if (!tmp) return std::unexpected("write signing key: " + errno_message(tmp.error()));
  int linked = ::link(tmp->c_str(), key_file.c_str());
  // Kept before unlink can change errno, because the EEXIST test below depends on it. The
  // temporary name is dropped whether or not the link succeeded; a linked key lives on under its
  // final name.
  int link_err = errno;
  ::unlink(tmp->c_str());
  if (linked != 0) {
    // This seed was not published, so it is wiped. On EEXIST the other process's key is used
    // instead, and both then sign with the same one.
    std::fill(seed->begin(), seed->end(), '\0');
    if (link_err == EEXIST) return read_seed();
    return std::unexpected("write signing key: " + errno_message(link_err));
  }
  // Reached only by the process whose link succeeded, so the public half written here belongs to
  // the stored seed.
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(seed->data()),
                                            seed->size()),
               &EVP_PKEY_free);
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  // The public file is a convenience for readers: a failure to write it is not one of the run's.
  if (pkey && EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) == 1)
    (void)replace_with(dir / "manifest.pub",
                       encode_base64(std::string_view(reinterpret_cast<char*>(pub), pub_len)), 0644);
  return std::move(*seed);
}

// Both members hold raw bytes, 32 and 64 of them; base64 is applied only when the envelope is
// built.
struct Signed {
  std::string public_key;
  std::string signature;
};

// Consumes the seed: it is taken by reference so that the caller's own copy is wiped, and it
// cannot be used for a second signature.
std::expected<Signed, std::string> sign_ed25519(std::string& seed, std::string_view message) {
  PkeyPtr pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(seed.data()),
                                            seed.size()),
               &EVP_PKEY_free);
  // OpenSSL holds its own copy by now. Wiping before the first return clears the seed on the
  // failure paths too.
  std::fill(seed.begin(), seed.end(), '\0');
  if (!pkey) return std::unexpected("sign: " + openssl_error_text());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[kSignatureBytes];
  std::size_t sig_len = sizeof sig;
  unsigned char pub[32];
  std::size_t pub_len = sizeof pub;
  // Ed25519 takes no separate digest, hence the null digest argument, and signs the message in a
  // single call. The public key is derived from the same private key, so the pair in the result
  // belongs together.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pub_len) != 1)
    return std::unexpected("sign: " + openssl_error_text());
  return Signed{std::string(reinterpret_cast<char*>(pub), pub_len),
                std::string(reinterpret_cast<char*>(sig), sig_len)};
}

void append_canonical_string(std::string& out, const std::string& text) {
  // The mandatory escapes only, control characters as lowercase \u00xx: the JSON text writer's.
  out += '"';
  append_json_escaped(out, text);
  out += '"';
}

// Recurses through the value and writes no whitespace, as in {"a":[1,true,null]}. A change to any
// form written here alters the signed bytes, and manifests already stored would stop verifying.
void append_canonical(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_canonical_string(out, key);
        out += ':';
        append_canonical(out, member);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) out += ',';
        append_canonical(out, value[i]);
      }
      out += ']';
      break;
    }
    case Json::value_t::string: append_canonical_string(out, value.get_ref<const std::string&>()); break;
    // The two integer kinds must print alike: schemaVersion is built from a signed 1 but parsed
    // back as unsigned, and both give "1".
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); break;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    // Bodies hold no fractions; one edited in is written as the JSON library writes it.
    case Json::value_t::number_float: out += value.dump(); break;
    // Takes null, and also the library's binary and discarded kinds, which have no JSON text of
    // their own.
    default: out += "null"; break;
  }
}

// Remainders come out lowest digit first, so each goes to the front: 123 grows as "3", "23",
// "123". Zero is handled apart because the loop would leave the text empty.
std::string u128_digits(unsigned __int128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

// Letters and digits of any script and "-" kept, every other character one "_".
std::string manifest_file_stem(std::string_view name) {
  // "Sales report/v2" becomes "Sales_report_v2". Slashes and dots are replaced too, so a pipeline
  // name adds no folder step to the path; the exact name is kept in the body.
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    Utf8Char ch = utf8_decode_strict(name, i);
    if (ch.valid && (ch.cp == '-' || is_unicode_alnum(ch.cp))) {
      out.append(name.substr(i, ch.len));
    } else {
      out += '_';
    }
    i += ch.len;
  }
  return out;
}

Json resource_limits_value() {
  // Ascending byte order of the keys.
  static constexpr std::pair<const char*, const char*> kLimits[] = {
      {"maxTempDirectorySize", "SORBEL_MAX_TEMP_DIR_SIZE"},
      {"memoryLimit", "SORBEL_MEMORY_LIMIT"},
      {"tempDirectory", "SORBEL_TEMP_DIR"},
      {"threads", "SORBEL_THREADS"},
  };
  Json out = Json::object();
  for (const auto& [key, variable] : kLimits) {
    const char* v = std::getenv(variable);
    // Unset, blank and non-UTF-8 settings are left out. One bad variable would otherwise make the
    // whole manifest fail the UTF-8 check on its body.
    if (v == nullptr || !is_valid_utf8(v)) continue;
    std::string_view trimmed = trim_unicode_space(v);
    if (!trimmed.empty()) out[key] = std::string(trimmed);
  }
  return out;
}

Json python_environment_value(const fs::path& workspace) {
  PythonEnvironment env = python_env_fingerprint(workspace);
  Json out = Json::object();
  // Unknown values are written as null rather than dropped, so the object has the same keys
  // whatever could be determined.
  out["pythonVersion"] = env.pythonVersion ? Json(*env.pythonVersion) : Json(nullptr);
  out["platform"] = env.platform;
  out["lockSha256"] = env.lockSha256 ? Json(*env.lockSha256) : Json(nullptr);
  out["environmentHash"] = env.environmentHash ? Json(*env.environmentHash) : Json(nullptr);
  out["packageCount"] = env.installed.size();
  return out;
}

}  // namespace

// The single way to canonical text, shared by the plan hash, the signature and verification.
std::string manifest_body_text(const Json& value) {
  std::string out;
  append_canonical(out, value);
  return out;
}

// Nodes that do not qualify are skipped without an error. Order follows the document, and two
// nodes naming the same file give two entries.
std::vector<ManifestInput> collect_manifest_inputs(const PipelineDoc& doc, const fs::path& base) {
  std::vector<ManifestInput> out;
  for (const auto& node : doc.nodes) {
    if (!node.data.componentId || !node.data.componentId->starts_with("src.") || !node.data.properties)
      continue;
    const Json& props = node.data.properties->get();
    if (!props.is_object()) continue;
    auto it = props.find("path");
    if (it == props.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const std::string& path = it->get_ref<const std::string&>();
    // Only the lookup uses the joined path; the entry keeps the text as the node has it.
    fs::path file = fs::path(path).is_absolute() ? fs::path(path) : base / path;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) continue;
    auto size = fs::file_size(file, ec);
    // The file may vanish between the type check and the size query; it is then left out.
    if (ec) continue;
    ManifestInput input{node.id, path, static_cast<std::uint64_t>(size), std::nullopt};
    // A file of exactly 268435456 bytes is still hashed; one byte more and only its size is
    // recorded.
    if (size <= kManifestHashLimit) input.sha256 = sha256_file_hex(file);
    out.push_back(std::move(input));
  }
  return out;
}

std::expected<fs::path, std::string> write_provenance_manifest(const ManifestRequest& request) {
  const PipelineDoc& doc = *request.doc;
  // The pipeline hash covers the text the document writer produces, not the bytes of a file on
  // disk.
  std::string doc_text;
  write_pipeline_doc_json(doc, doc_text);
  std::string pipeline_hash = sha256_hex(doc_text);

  auto stages = export_pipeline_sql(doc);
  if (!stages) return std::unexpected("compile for manifest: " + stages.error().message());
  // The stages serve only to be hashed; the body carries the digest, not the SQL. Labels are part
  // of it, so renaming a stage changes the hash as well.
  Json plan = Json::array();
  for (const auto& s : *stages) {
    Json stage = Json::object();
    stage["node_id"] = s.node_id;
    stage["label"] = s.label;
    stage["kind"] = s.kind;
    stage["sql"] = s.sql;
    plan.push_back(std::move(stage));
  }
  std::string plan_hash = sha256_hex(manifest_body_text(plan));

  Json inputs = Json::array();
  for (const auto& in : request.inputs) {
    Json item = Json::object();
    item["node"] = in.node;
    item["path"] = in.path;
    item["bytes"] = in.bytes;
    if (in.sha256) item["sha256"] = *in.sha256;
    inputs.push_back(std::move(item));
  }
  Json outputs = Json::array();
  // The map is sorted by node id, so the outputs come in that order and not in the order the nodes
  // ran.
  for (const auto& [node, status] : request.nodes) {
    Json item = Json::object();
    item["node"] = node;
    item["status"] = std::string(status_name(status.status));
    if (status.rows) item["rows"] = *status.rows;
    outputs.push_back(std::move(item));
  }
  Json artifacts = Json::array();
  for (const auto& a : request.artifacts) artifacts.push_back(artifact_ref_to_value(a));
  bool python = false;
  // An absent component id compares unequal to the text, so it needs no check of its own.
  for (const auto& node : doc.nodes) python = python || node.data.componentId == std::string("code.python");

  // Kept as text because the JSON library's integers stop at 64 bits. The same digits go into the
  // file name.
  std::string at_digits = u128_digits(request.at_epoch_ms);
  Json body = Json::object();
  body["schemaVersion"] = 1;
  body["pipeline"] = request.pipeline_name;
  body["atEpochMs"] = at_digits;
  body["status"] = request.status;
  body["durationMs"] = request.duration_ms;
  body["nodeCount"] = doc.nodes.size();
  body["inputs"] = std::move(inputs);
  body["outputs"] = std::move(outputs);
  body["pipelineHash"] = pipeline_hash;
  body["compiledPlanHash"] = plan_hash;
  body["sorbelVersion"] = "0.0.1";
  body["duckdbVersion"] = kManifestDuckdbVersion;
  // Tells a run without lineage (false, no "lineage" member) from one whose lineage is empty
  // (true, with an empty object).
  body["lineageResolved"] = request.lineage.has_value();
  body["artifacts"] = std::move(artifacts);
  body["artifactsTruncated"] = request.artifacts_truncated;
  body["resourceLimits"] = resource_limits_value();
  if (request.lineage) {
    Json lineage = Json::object();
    for (const auto& [node, columns] : *request.lineage) {
      Json list = Json::array();
      for (const auto& [column, roots] : columns) {
        Json item = Json::object();
        item["column"] = column;
        item["roots"] = root_column_to_value(roots);
        list.push_back(std::move(item));
      }
      lineage[node] = std::move(list);
    }
    body["lineage"] = std::move(lineage);
  }
  if (python) body["pythonEnvironment"] = python_environment_value(request.workspace);

  // Text that is not UTF-8 cannot be written as JSON: caught here, before a key is made.
  std::string body_text = manifest_body_text(body);
  // The library's dump throws on invalid UTF-8, so this check turns such text into an ordinary
  // error before the envelope is written out.
  if (auto bad = utf8_invalid_at(body_text); bad != std::string::npos)
    return std::unexpected(std::string("write manifest: the record holds text that is not UTF-8"));

  // Follows everything that can fail while building the body, so such a failure leaves no new key
  // behind.
  auto seed = workspace_signing_seed(request.workspace);
  if (!seed) return std::unexpected(seed.error());
  auto sig = sign_ed25519(*seed, body_text);
  if (!sig) return std::unexpected(sig.error());

  Json envelope = Json::object();
  envelope["alg"] = "ed25519";
  envelope["publicKey"] = encode_base64(sig->public_key);
  envelope["signature"] = encode_base64(sig->signature);
  // Moved only now: body_text had to be rendered from it first, and it must enter the envelope
  // unchanged or the signature would not match.
  envelope["body"] = std::move(body);

  fs::path dir = request.workspace / "manifests";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("create manifests dir: " + ec.message());
  // For example, "daily sales" at 1700000000000 gives "daily_sales-1700000000000.sorbseal".
  fs::path file = dir / fmt::format("{}-{}.sorbseal", manifest_file_stem(request.pipeline_name), at_digits);
  if (auto written = replace_with(file, envelope.dump(2), 0644); !written)
    return std::unexpected("write manifest: " + written.error());
  return file;
}

// An error means the check could not be carried out; false means it ran and the signature does not
// fit the body.
std::expected<bool, std::string> verify_provenance_manifest(const fs::path& file) {
  auto bytes = read_small_file(file, kMaxManifestBytes);
  if (!bytes) return std::unexpected("read manifest: " + bytes.error());
  // The reader stops one byte past the cap, so a larger size means the file goes on. The message
  // shows 64, the byte limit shifted down to MiB.
  if (bytes->size() > kMaxManifestBytes)
    return std::unexpected(fmt::format("read manifest: larger than the {} MiB limit for a manifest",
                                       kMaxManifestBytes >> 20));
  Json manifest;
  try {
    manifest = Json::parse(*bytes);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string("parse manifest: ") + e.what());
  }
  if (!manifest.is_object() || !manifest.contains("body"))
    return std::unexpected(std::string("manifest has no body"));
  // Gives null for a member that is missing or not a string. The pointer leads into `manifest`,
  // which must stay unchanged while it is in use.
  auto text_member = [&](const char* key) -> const std::string* {
    auto it = manifest.find(key);
    return it != manifest.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* public_key = text_member("publicKey");
  if (!public_key) return std::unexpected(std::string("manifest has no publicKey"));
  const std::string* signature = text_member("signature");
  if (!signature) return std::unexpected(std::string("manifest has no signature"));
  auto pub = decode_base64(*public_key);
  if (!pub) return std::unexpected("publicKey base64: " + pub.error());
  if (pub->size() != 32) return std::unexpected(std::string("publicKey is not 32 bytes"));
  auto sig = decode_base64(*signature);
  if (!sig) return std::unexpected("signature base64: " + sig.error());
  if (sig->size() != kSignatureBytes) return std::unexpected(std::string("signature is not 64 bytes"));
  PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                           reinterpret_cast<const unsigned char*>(pub->data()),
                                           pub->size()),
               &EVP_PKEY_free);
  if (!pkey) return std::unexpected("publicKey invalid: " + openssl_error_text());
  // The check for "body" above ensures that this lookup finds a member and does not insert a null
  // one.
  std::string message = manifest_body_text(manifest["body"]);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return std::unexpected("publicKey invalid: " + openssl_error_text());
  int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A failed verification can leave entries in OpenSSL's queue; they are cleared so that a later
  // error message does not pick them up.
  ERR_clear_error();
  // Only 1 means a match; 0 and negative results both count as not verified.
  return ok == 1;
}

}  // namespace sorbel
