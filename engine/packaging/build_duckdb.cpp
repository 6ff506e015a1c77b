/*
 * Finds the DuckDB program a build packs and learns what must travel with it. find_build_duckdb
 * picks the path from what the caller read from the environment. probe_duckdb_identity runs that
 * program and picks its version and platform out of the printed text. duckdb_shared_library never
 * runs it: it parses the ELF bytes handed in, asks whether libduckdb.so is among the needed names,
 * and then looks for that file on disk. Failures end as absent values, without a reason.
 */
#include "engine/packaging/build_duckdb.h"

#include <elf.h>

#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "engine/base/process/child_process.h"
#include "engine/base/text.h"
#include "engine/base/utf8.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;

// An empty path, or one the system cannot look up, counts as not existing; nothing is thrown.
bool build_duckdb_file_exists(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// A probe answers in well under a second; the limits only keep a wrong program from holding
// the build.
constexpr auto kDuckdbProbeTimeLimit = std::chrono::seconds(30);
constexpr std::size_t kDuckdbProbeOutputCap = 64 * 1024;

// Standard output of one run. Text from a run that ended any other way than Finished is dropped,
// so a cut-off answer is not taken for a version or platform.
std::optional<std::string> duckdb_probe_output(const fs::path& program, std::vector<std::string> args) {
  ChildSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  spec.out = ChildOutput::Capture;
  spec.err = ChildOutput::Null;
  spec.out_limit = kDuckdbProbeOutputCap;
  ChildWatch watch;
  watch.deadline = std::chrono::steady_clock::now() + kDuckdbProbeTimeLimit;
  auto result = run_child(spec, watch);
  if (!result || result->end != ChildEnd::Finished) return std::nullopt;
  return std::move(result->out);
}

// ---- ELF reading, enough to learn what a program needs from the dynamic loader ----

template <class T>
std::optional<T> elf_read(std::string_view bytes, std::uint64_t offset) {
  // The offset is compared first so that the subtraction cannot wrap: in 100 bytes, a 16-byte
  // entry at offset 90 is refused because only 10 remain.
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return std::nullopt;
  T value;
  // Copied, not cast, since a file offset need not be aligned for T.
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

struct ElfDynamicNeeds {
  std::vector<std::string> needed;
  std::vector<std::string> search_path;  // RUNPATH, else RPATH, split at ":"
};

// Nothing when the bytes are not an ELF program this code can read; an empty result when they are
// but ask nothing of the loader.
std::optional<ElfDynamicNeeds> elf_dynamic_needs(std::string_view bytes) {
  auto header = elf_read<Elf64_Ehdr>(bytes, 0);
  // The structures below are the 64-bit little-endian ones, and the header loop steps by
  // sizeof(Elf64_Phdr), so a file with another entry size would be read at wrong offsets.
  if (!header || std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 ||
      header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_ident[EI_DATA] != ELFDATA2LSB ||
      header->e_phentsize != sizeof(Elf64_Phdr)) {
    return std::nullopt;
  }
  std::vector<Elf64_Phdr> loads;
  std::optional<Elf64_Phdr> dynamic;
  for (std::uint64_t i = 0; i < header->e_phnum; ++i) {
    auto ph = elf_read<Elf64_Phdr>(bytes, header->e_phoff + i * sizeof(Elf64_Phdr));
    if (!ph) return std::nullopt;
    if (ph->p_type == PT_LOAD) loads.push_back(*ph);
    if (ph->p_type == PT_DYNAMIC) dynamic = *ph;
  }
  // A statically linked program has no dynamic segment: it needs no library, which is an answer
  // and not a failure.
  if (!dynamic) return ElfDynamicNeeds{};
  std::uint64_t strtab_addr = 0;
  std::vector<std::uint64_t> needed_at;
  std::optional<std::uint64_t> runpath_at;
  std::optional<std::uint64_t> rpath_at;
  // Names are kept as string table indexes for now, because the entry that locates the table may
  // come after those that use it.
  for (std::uint64_t off = 0; off + sizeof(Elf64_Dyn) <= dynamic->p_filesz; off += sizeof(Elf64_Dyn)) {
    auto dyn = elf_read<Elf64_Dyn>(bytes, dynamic->p_offset + off);
    if (!dyn || dyn->d_tag == DT_NULL) break;
    if (dyn->d_tag == DT_STRTAB) strtab_addr = dyn->d_un.d_ptr;
    if (dyn->d_tag == DT_NEEDED) needed_at.push_back(dyn->d_un.d_val);
    if (dyn->d_tag == DT_RUNPATH) runpath_at = dyn->d_un.d_val;
    if (dyn->d_tag == DT_RPATH) rpath_at = dyn->d_un.d_val;
  }
  // The string table is named by its address once loaded; find where that lies in the file.
  std::optional<std::uint64_t> strtab_offset;
  for (const auto& load : loads) {
    // With a segment at address 0x400000 stored at file offset 0x1000, a table at address 0x400200
    // lies at 0x1200 in the file. Only p_filesz counts, as memory beyond it has no bytes in the
    // file.
    if (strtab_addr >= load.p_vaddr && strtab_addr - load.p_vaddr < load.p_filesz) {
      strtab_offset = load.p_offset + (strtab_addr - load.p_vaddr);
    }
  }
  if (!strtab_offset) return std::nullopt;
  // The string must start and end inside the file; a name that does not is left out by the callers
  // below.
  auto string_at = [&](std::uint64_t index) -> std::optional<std::string> {
    std::uint64_t at = *strtab_offset + index;
    if (at >= bytes.size()) return std::nullopt;
    std::size_t end = bytes.find('\0', at);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(bytes.substr(at, end - at));
  };
  ElfDynamicNeeds needs;
  for (auto index : needed_at)
    if (auto name = string_at(index)) needs.needed.push_back(*name);
  // RUNPATH wins when both are present, as it does for the dynamic loader.
  if (auto at = runpath_at ? runpath_at : rpath_at) {
    if (auto path = string_at(*at)) {
      std::string_view rest = *path;
      while (!rest.empty()) {
        std::size_t colon = rest.find(':');
        std::string_view part = rest.substr(0, colon);
        // Empty parts are dropped: "/a::/b" gives "/a" and "/b".
        if (!part.empty()) needs.search_path.emplace_back(part);
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
  }
  return needs;
}

// With the origin /opt/duck, "$ORIGIN/../lib" becomes "/opt/duck/../lib"; both spellings the
// loader knows are replaced.
std::string expand_elf_origin(std::string folder, const std::string& origin) {
  for (std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
    for (std::size_t at; (at = folder.find(token)) != std::string::npos;) {
      folder.replace(at, token.size(), origin);
    }
  }
  return folder;
}

}  // namespace

std::optional<fs::path> find_build_duckdb(const DuckdbSearch& search) {
  if (search.explicit_path) {
    if (build_duckdb_file_exists(*search.explicit_path)) return search.explicit_path;
    return std::nullopt;
  }
  // Unlike --duckdb, an empty value or one that names no file does not end the search; the next
  // place is tried.
  if (search.env_bin && build_duckdb_file_exists(*search.env_bin)) return fs::path(*search.env_bin);
  if (search.data_home) {
    fs::path designer = *search.data_home / kDesignerDataFolderName / "engines" / "duckdb" / "duckdb";
    if (build_duckdb_file_exists(designer)) return designer;
  }
  if (search.runner_dir) {
    fs::path beside = *search.runner_dir / "duckdb";
    if (build_duckdb_file_exists(beside)) return beside;
  }
  return std::nullopt;
}

std::optional<std::string> duckdb_version_word(std::string_view output) {
  // `text` owns the bytes the views below point into, so the word is returned as a copy.
  const std::string text = utf8_lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    rest = trim_start_view(rest);
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    std::string_view word = rest.substr(0, end);
    // The digit test is what skips plain words: in "version v1.5.6" the first word starts with "v"
    // but goes on with "e", so the second is taken.
    if (word.size() >= 2 && word[0] == 'v' && word[1] >= '0' && word[1] <= '9') return std::string(word);
    rest.remove_prefix(end);
  }
  return std::nullopt;
}

std::optional<std::string> first_nonblank_line(std::string_view output) {
  const std::string text = utf8_lossy(output);
  const std::string_view line = first_filled_line(text);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// The two runs are independent: if one fails, the other value is still filled in. -no-init keeps
// the user's own start-up file from changing the output, and -noheader with -list leaves the bare
// value on its line.
DuckdbIdentity probe_duckdb_identity(const fs::path& program) {
  DuckdbIdentity identity;
  if (auto out = duckdb_probe_output(program, {"-no-init", "--version"})) {
    identity.version = duckdb_version_word(*out);
  }
  if (auto out = duckdb_probe_output(program, {"-no-init", "-noheader", "-list", "-c", "PRAGMA platform;"})) {
    identity.platform = first_nonblank_line(*out);
  }
  return identity;
}

std::optional<fs::path> duckdb_shared_library(const fs::path& program, std::string_view program_bytes) {
  constexpr std::string_view kLibrary = "libduckdb.so";
  auto needs = elf_dynamic_needs(program_bytes);
  if (!needs) return std::nullopt;
  bool needed = false;
  // The whole name must match; a need for "libduckdb.so.1" does not count.
  for (const auto& name : needs->needed) needed = needed || name == kLibrary;
  if (!needed) return std::nullopt;
  std::error_code ec;
  // Made absolute because a bare "duckdb" has an empty parent path, which would also be put in
  // place of $ORIGIN.
  fs::path program_dir = fs::absolute(program, ec).parent_path();
  if (build_duckdb_file_exists(program_dir / kLibrary)) return program_dir / kLibrary;
  for (const auto& folder : needs->search_path) {
    fs::path candidate = fs::path(expand_elf_origin(folder, program_dir.string())) / kLibrary;
    if (build_duckdb_file_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace sorbel
