#pragma once
// The byte streams an XML document is parsed from: local files, zip members, gzip (every member
// of a concatenated stream) and bytes already sniffed put back in front.

#include <functional>
#include <string>
#include <string_view>

#include "engine/base/xml/pull.h"
#include "engine/error.h"

namespace sorbel {

using XmlReadFn = XmlPullReader::ReadFn;

// Reads the open file `fd` (taken over, closed when the last copy of the function goes).
XmlReadFn xml_fd_reader(int fd);

// Decodes gzip data read from `raw`, member after member until `raw` ends. A stream that ends
// inside a member, or bytes after a member that do not start another one, fail with a text.
XmlReadFn xml_gunzip_reader(XmlReadFn raw);

// `inner` read on a thread of its own, a few blocks ahead of the reader, so that decompressing
// goes on beside the parse. What `inner` gives comes out unchanged and in order, its error in
// its place. The thread ends when `inner` ends or fails, or when the last copy of the returned
// function goes (after the read in progress returns): `inner` must not wait long on anything.
XmlReadFn xml_read_ahead(XmlReadFn inner);

// `head` first, then `rest`.
XmlReadFn xml_prefixed_reader(std::string head, XmlReadFn rest);

// Reads until `want` bytes are in or the stream ends; an error text on a failed read.
std::expected<std::string, std::string> xml_read_head(XmlReadFn& read, std::size_t want);

// The first member of the zip `path` whose name ends in ".xml" (ASCII case ignored), else its
// first entry. Errors (Query): "xml: open zip {}: {}", "xml: zip {} is empty",
// "xml: read zip entry {}: {}".
Result<XmlReadFn> xml_zip_member_reader(const std::string& path);

}  // namespace sorbel
