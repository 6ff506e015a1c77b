#pragma once
// The identity a writer puts into the names of what it leaves in a place others share (a
// staging table on a database server, a data file in a lake table's folder): the machine and the
// process. A later writer, or `retention`, reads it back and removes only what a writer that is
// provably gone left: one of this machine whose process no longer runs. What another machine's
// writer made, or a name without the identity, is never judged gone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorbel {

// Lower-case hex digits of a machine's tag.
inline constexpr std::size_t kHostTagLength = 8;

// This machine's tag: kHostTagLength lower-case hex digits of a hash of its host name and of
// /etc/machine-id (when there is one), so that two machines of one name still differ.
const std::string& this_host_tag();

struct WriterTag {
  std::string host;
  std::uint32_t pid = 0;
};

// "{this_host_tag()}{sep}{this process's id in decimal}".
std::string own_writer_tag(char sep);

// The tag at the start of `text` in own_writer_tag's form (kHostTagLength lower-case hex digits,
// `sep`, 1 to 10 decimal digits), and how many characters it took; nothing when `text` does not
// begin so or the digits pass 32 bits. What follows the digits is the caller's to check.
struct WriterTagReading {
  WriterTag tag;
  std::size_t length = 0;
};
std::optional<WriterTagReading> read_writer_tag(std::string_view text, char sep);

// Whether the writer is provably gone: a process of this machine (the host tag is ours) that
// no longer runs (process_is_alive). This process never is.
bool writer_is_gone(const WriterTag& tag);

}  // namespace sorbel
