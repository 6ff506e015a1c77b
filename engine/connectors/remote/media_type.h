#pragma once
// The media type of a document from its name alone: no byte of the document is read, so the
// answer is the same for a local path, an S3 key, a URI or a bare file name.

#include <string_view>

namespace sorbel {

// The media type for the text after the last "." of the whole name (not only of its last path
// segment; a "/" or "?" after that dot belongs to the extension), compared after lower-casing
// ASCII letters: pdf, png, jpg/jpeg, tif/tiff, zip, gz, json, xml, csv, txt, html/htm, parquet.
// Any other extension, an empty one, or no dot at all gives "application/octet-stream".
// Never fails; the result is a constant.
std::string_view detect_media_type(std::string_view name);

}  // namespace sorbel
