/*
 * Runs XmlPullReader over small documents and compares its events, flattened into one string by
 * events(), with the expected line. The parameterised cases feed each document three ways, as a
 * view and through trickle() with large and one-byte reads, so that a construct split between
 * reads must give the same events. The other tests use sources of their own to cover long text, a
 * read that fails, and the limits on tag size and nesting depth.
 */
#include "engine/base/xml/pull.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sorbel {
namespace {

// The events of a document as one line: S(name @a=v) start, M(...) empty tag, E(name) end,
// T[text] text and C[text] CDATA (consecutive pieces joined), R(name) reference; "!" and the
// error when the parse fails.
std::string events(XmlPullReader& reader) {
  std::string out;
  // The kind of the piece just appended, 'T' or 'C', or 0 after a tag or reference.
  char last = 0;
  for (;;) {
    auto ev = reader.next();
    if (!ev) return out + "!" + ev.error();
    auto piece = [&](char kind, std::string_view text) {
      if (last == kind) {
        // Goes in before the closing bracket, so "b" after "T[a]" gives "T[ab]".
        out.insert(out.size() - 1, text);
      } else {
        out += std::string(1, kind) + "[" + std::string(text) + "]";
      }
      last = kind;
    };
    switch (ev->kind) {
      case XmlEventKind::End:
        return out;
      case XmlEventKind::Text:
        piece('T', ev->text);
        continue;
      case XmlEventKind::CData:
        piece('C', ev->text);
        continue;
      case XmlEventKind::StartTag:
      case XmlEventKind::EmptyTag:
        out += ev->kind == XmlEventKind::StartTag ? "S(" : "M(";
        out += ev->name;
        // Attributes are dereferenced for start and empty tags only, and the values are printed as
        // the reader gives them, with references unresolved.
        for (const XmlAttribute& a : *ev->attributes) out += " @" + std::string(a.name) + "=" + std::string(a.value);
        out += ")";
        break;
      case XmlEventKind::EndTag:
        out += "E(" + std::string(ev->name) + ")";
        break;
      case XmlEventKind::Reference:
        out += "R(" + std::string(ev->name) + ")";
        break;
    }
    // Text and CDATA use continue and skip this reset. A tag or reference reaches it, so the next
    // text opens a bracket of its own, as in T[a]R(amp)T[b]. A comment gives no event, so the text
    // on both sides of it joins.
    last = 0;
  }
}

// A source that hands out at most `step` bytes per read, so every construct crosses reads.
XmlPullReader::ReadFn trickle(std::string text, std::size_t step) {
  // The position lives in the mutable closure, so each call resumes where the last one stopped.
  return [text = std::move(text), step, at = std::size_t{0}](char* dest, std::size_t cap) mutable
         -> std::expected<std::size_t, std::string> {
    // Stays within the room offered at dest, and becomes 0 once the text is used up, which tells
    // the reader that the input has ended.
    const std::size_t n = std::min({cap, step, text.size() - at});
    std::memcpy(dest, text.data() + at, n);
    at += n;
    return n;
  };
}

struct PullCase {
  const char* name;
  std::string xml;
  std::string expected;
};

class XmlPull : public testing::TestWithParam<PullCase> {};

// Each document is read whole, in 16-byte chunks and one byte per read: the events must not
// depend on where the reads split the input.
TEST_P(XmlPull, GivesTheEventsWhateverTheReadSizes) {
  const PullCase& c = GetParam();
  XmlPullReader whole(std::string_view{c.xml});
  EXPECT_EQ(events(whole), c.expected) << "whole";
  // A step of 1 << 20 is longer than any document here, so the 16-byte buffer decides where the
  // input is split. Many of the tags are longer than that and must still come out whole.
  XmlPullReader chunked(trickle(c.xml, 1 << 20), 16);
  EXPECT_EQ(events(chunked), c.expected) << "16-byte buffer";
  XmlPullReader bytewise(trickle(c.xml, 1), 16);
  EXPECT_EQ(events(bytewise), c.expected) << "one byte per read";
}

// Errors give the byte, counted from 0, where the faulty construct starts: in "<r><a></b></r>" the
// tag </b> starts at 6. The CDATA case holds two adjacent sections, the first ending in "]]" and
// the second holding ">", which events() joins into "]]>"; its \r\n stays, while in text \r\n and
// a lone \r each become \n. In the DOCTYPE case the quoted "]>" must not end the declaration, nor
// the ">" in "a>b" the processing instruction.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlPull,
    testing::Values(
        PullCase{"attributes_as_written",
                 "<?xml version=\"1.0\"?><r a=\"x &amp; y\" b='1\"2' c = \"&#65;\"/>",
                 "M(r @a=x &amp; y @b=1\"2 @c=&#65;)"},
        PullCase{"gt_inside_attribute", "<r a=\"1>2\">t</r>", "S(r @a=1>2)T[t]E(r)"},
        PullCase{"faulty_attributes_left_out", "<r bare x=unquoted ok=\"1\" 1bad=\"2\"></r>", "S(r @ok=1)E(r)"},
        PullCase{"duplicate_attributes_reported_in_order", "<r a=\"1\" a=\"2\"/>", "M(r @a=1 @a=2)"},
        PullCase{"references_in_text", "<r>a&amp;b&unknown;&#x41;</r>", "S(r)T[a]R(amp)T[b]R(unknown)R(#x41)E(r)"},
        PullCase{"line_ends_normalised", "<r>a\r\nb\rc\n\r\r\nd</r>", "S(r)T[a\nb\nc\n\n\nd]E(r)"},
        PullCase{"cr_lf_split_by_a_comment_stays_two_breaks", "<r>a\r<!-- c -->\nb</r>", "S(r)T[a\n\nb]E(r)"},
        PullCase{"cdata_unchanged", "<r>x<![CDATA[<a>&amp;\r\n]]]]><![CDATA[>]]>y</r>",
                 "S(r)T[x]C[<a>&amp;\r\n]]>]T[y]E(r)"},
        PullCase{"comments_pi_doctype_skipped",
                 "\xEF\xBB\xBF<!DOCTYPE r [<!ENTITY e \"]>\">]><?pi a>b?><r><!-- <x> --><p:a xmlns:p=\"u\"/></r>",
                 "S(r)M(p:a @xmlns:p=u)E(r)"},
        PullCase{"nested_and_prefixed", "<a:r>\n <b:i id=\"7\">x</b:i>\n</a:r>", "S(a:r)T[\n ]S(b:i @id=7)T[x]E(b:i)T[\n]E(a:r)"},
        PullCase{"end_tag_with_trailing_space", "<r></r \n>", "S(r)E(r)"},
        PullCase{"open_elements_at_end_are_not_an_error", "<r><i>", "S(r)S(i)"},
        PullCase{"empty_input", "", ""},
        PullCase{"mismatched_end_tag", "<r><a></b></r>", "S(r)S(a)!mismatched end tag </b>, expected </a> at byte 6"},
        PullCase{"end_tag_without_start", "</r>", "!end tag </r> closes no open element at byte 0"},
        PullCase{"bare_ampersand", "<r>AT&T</r>", "S(r)T[AT]!'&' not followed by a reference name and ';' at byte 5"},
        PullCase{"invalid_tag_name", "<r>< a></r>", "S(r)!invalid tag name '' at byte 3"},
        PullCase{"truncated_tag", "<r><a b=\"1", "S(r)!unexpected end of input inside the tag at byte 3"},
        PullCase{"unterminated_comment", "<r><!-- x", "S(r)!unterminated comment starting at byte 3"},
        PullCase{"unterminated_cdata", "<r><![CDATA[abc", "S(r)!unterminated CDATA section"},
        PullCase{"lt_inside_tag", "<r <a>", "!'<' inside the tag at byte 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlPullReader, LongTextAndCdataComeInPiecesAndJoinUp) {
  const std::string body(100000, 'x');
  const std::string doc = "<r>" + body + "<![CDATA[" + body + "]]></r>";
  XmlPullReader reader(trickle(doc, 4096), 1024);
  std::size_t text = 0, cdata = 0, pieces = 0;
  for (;;) {
    auto ev = reader.next();
    ASSERT_TRUE(ev) << ev.error();
    if (ev->kind == XmlEventKind::End) break;
    // The comma keeps both updates under the if. More than two pieces in total means that the text
    // and the CDATA section did not each arrive as one.
    if (ev->kind == XmlEventKind::Text) text += ev->text.size(), ++pieces;
    if (ev->kind == XmlEventKind::CData) cdata += ev->text.size(), ++pieces;
  }
  EXPECT_EQ(text, body.size());
  EXPECT_EQ(cdata, body.size());
  EXPECT_GT(pieces, 2u);  // not held whole
  // At the end the offset has counted every byte of the document, markup included.
  EXPECT_EQ(reader.offset(), doc.size());
}

TEST(XmlPullReader, ReadErrorEndsTheParseAndRepeats) {
  int calls = 0;
  XmlPullReader reader(
      [&](char* dest, std::size_t) -> std::expected<std::size_t, std::string> {
        // Only the first call delivers data, five bytes that leave <r> open with text begun; each
        // later call fails.
        if (calls++ == 0) {
          std::memcpy(dest, "<r>ab", 5);
          return 5;
        }
        return std::unexpected(std::string("gzip: invalid block"));
      },
      16);
  EXPECT_EQ(events(reader), "S(r)T[ab]!gzip: invalid block");
  // events() stopped at the first error. A further call must repeat that message and not report a
  // normal end.
  auto again = reader.next();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "gzip: invalid block");
}

// Every byte that came before a failed read is tokenized, wherever the reads end, and a tag,
// CDATA section or text left open by the failure fails with the read's error, not as input cut
// short.
TEST(XmlPullReader, BytesBeforeAFailedReadCountAndTheFailureIsTheReadError) {
  struct Case {
    std::vector<std::string> reads;  // then the read fails
    const char* events;
  };
  // In the first case the tag <e is still open when the read fails, so it gives no event. In the
  // second the next read completes it, so S(e @a=x) and T[t] come before the error. The last case
  // splits "abc" over two reads, and <i/> still follows it.
  for (const Case& c : {
           Case{{"<r><e a=\"x"}, "S(r)!gzip: invalid block"},
           Case{{"<r><e a=\"x", "\">t"}, "S(r)S(e @a=x)T[t]!gzip: invalid block"},
           Case{{"<r><![CDATA[a", "b]]>"}, "S(r)C[ab]!gzip: invalid block"},
           Case{{"<r>", "ab", "c<i/>"}, "S(r)T[abc]M(i)!gzip: invalid block"},
       }) {
    std::size_t call = 0;
    XmlPullReader reader(
        [&](char* dest, std::size_t capacity) -> std::expected<std::size_t, std::string> {
          // The index is not advanced here, so every call after the last piece fails in the same
          // way.
          if (call == c.reads.size()) return std::unexpected(std::string("gzip: invalid block"));
          const std::string& piece = c.reads[call++];
          // Pieces are handed out whole, so each has to fit the room offered; the longest is 13
          // bytes, against a buffer of 16.
          EXPECT_LE(piece.size(), capacity);
          std::memcpy(dest, piece.data(), piece.size());
          return piece.size();
        },
        16);
    EXPECT_EQ(events(reader), c.events) << c.reads.front();
  }
}

TEST(XmlPullReader, OversizedTagAndDeepNestingFail) {
  // The attribute value alone is ten bytes over the limit, and the limit holds for input given as
  // a view too.
  std::string huge = "<r a=\"" + std::string(XmlPullReader::kMaxTagBytes + 10, 'v') + "\"/>";
  XmlPullReader big(std::string_view{huge});
  auto ev = big.next();
  ASSERT_FALSE(ev);
  EXPECT_NE(ev.error().find("longer than"), std::string::npos);

  std::string deep;
  // The <= opens kMaxDepth + 1 elements. None is closed, but open elements at the end of input are
  // no error, so only the depth can make this parse fail.
  for (std::size_t i = 0; i <= XmlPullReader::kMaxDepth; ++i) deep += "<a>";
  XmlPullReader nested(std::string_view{deep});
  EXPECT_NE(events(nested).find("!elements nested deeper than"), std::string::npos);
}

}  // namespace
}  // namespace sorbel
