#pragma once
// A small streaming XML tokenizer for the readers that need the document as written: attribute
// values are handed out unresolved, and references in text come out as their own events, so
// that a caller can keep an unknown entity as "&name;" (resolve_xml_entity). It checks what a
// row reader relies on (tags well formed, end tags matching their start tags) and nothing of
// DTDs, namespaces or encodings: the input is taken as UTF-8.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sorbel {

enum class XmlEventKind {
  StartTag,   // <name attr="v">: name, attributes
  EndTag,     // </name>: name
  EmptyTag,   // <name attr="v"/>: name, attributes; no EndTag follows
  Text,       // character data, line ends normalised (CR LF and lone CR become LF); may come in
              // several pieces for one run of text
  CData,      // the content of <![CDATA[...]]>, unchanged; a long section comes in pieces
  Reference,  // &name;: name is the text between "&" and ";" (e.g. "amp", "#x41")
  End,        // end of input; elements still open are not an error
};

struct XmlAttribute {
  std::string_view name;
  std::string_view value;  // between the quotes, exactly as written: references not resolved
};

// One event. The views point into the reader's buffers and stay valid until the next call.
struct XmlEvent {
  XmlEventKind kind = XmlEventKind::End;
  std::string_view name;                        // tags and references
  std::string_view text;                        // Text and CData
  const std::vector<XmlAttribute>* attributes;  // StartTag and EmptyTag, in the tag's order
};

class XmlPullReader {
 public:
  // Reads up to `capacity` bytes into `dest`; 0 means end of input; an error text ends the parse.
  using ReadFn = std::function<std::expected<std::size_t, std::string>(char* dest, std::size_t capacity)>;

  // Streams from `read`, through a buffer of about `chunk` bytes.
  explicit XmlPullReader(ReadFn read, std::size_t chunk = 64 * 1024);
  // Parses a text held in memory (it must outlive the reader).
  explicit XmlPullReader(std::string_view whole);

  // The next event, or a description of what is malformed ("mismatched end tag </b>, expected
  // </a> at byte 120", a read error as the source gave it). After an error or End, further
  // calls repeat End or the error.
  std::expected<XmlEvent, std::string> next();

  // Bytes of input consumed so far (a byte-order mark included).
  std::uint64_t offset() const { return consumed_ + pos_; }

  // A single tag (name and attributes) larger than this fails the parse; text is handed out in
  // pieces and has no limit.
  static constexpr std::size_t kMaxTagBytes = 16u << 20;
  // Open elements deeper than this fail the parse.
  static constexpr std::size_t kMaxDepth = 10000;

 private:
  // Makes at least `want` bytes available from pos_, unless the input ends first.
  // Returns false on a read error (stored in error_).
  bool fill(std::size_t want);
  std::size_t available() const { return buf_.size() - pos_; }
  std::expected<XmlEvent, std::string> fail(std::string message);
  std::expected<XmlEvent, std::string> read_cdata();
  std::expected<XmlEvent, std::string> read_text();
  std::expected<XmlEvent, std::string> read_reference();
  std::expected<XmlEvent, std::string> read_tag();
  // Skips past `terminator`; `what` names the construct in an error.
  std::expected<void, std::string> skip_past(std::string_view terminator, std::string_view what);
  std::expected<void, std::string> skip_doctype();
  // Finds `needle` at or after pos_ + from, reading more as needed; npos at end of input.
  std::size_t find_ahead(std::string_view needle, std::size_t from, std::size_t limit);

  ReadFn read_;
  std::size_t chunk_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::uint64_t consumed_ = 0;  // bytes dropped from the front of buf_
  bool eof_ = false;
  bool started_ = false;
  bool done_ = false;
  bool in_cdata_ = false;   // inside a CDATA section handed out in pieces
  bool pending_cr_ = false;  // the last text piece ended in CR, so a leading LF is its partner
  std::string error_;
  std::vector<std::string> open_;
  std::vector<XmlAttribute> attributes_;
  std::string scratch_;
  std::string name_;
};

}  // namespace sorbel
