// The pgoutput decoder against hand-built protocol messages: the layouts a PostgreSQL 15
// server sends, and the malformed ones a peer or a damaged slot could hand back.

#include "engine/connectors/databases/postgres/pgoutput_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sorbel {
namespace {

// A message written field by field, big-endian like the server writes it.
struct Msg {
  // Every method appends to this string and returns the same object, so the order of calls in a
  // chain is the order of the bytes. Nothing checks the result against the protocol, which is what
  // lets the failure cases build broken messages.
  std::string b;
  Msg& ch(char c) { b.push_back(c); return *this; }
  Msg& i16(std::int16_t v) { return be(static_cast<std::uint16_t>(v), 2); }
  Msg& i32(std::int32_t v) { return be(static_cast<std::uint32_t>(v), 4); }
  Msg& i64(std::int64_t v) { return be(static_cast<std::uint64_t>(v), 8); }
  Msg& str(std::string_view s) { b.append(s); b.push_back('\0'); return *this; }
  // A column value of kind 't': a four-byte length, then the bytes with no terminator, unlike
  // str(). text("") is therefore the kind and a zero length, which must stay distinct from the
  // lone 'n' that marks a null.
  Msg& text(std::string_view s) { ch('t'); i32(static_cast<std::int32_t>(s.size())); b.append(s); return *this; }
  // Writes the low n bytes of v, highest first, so i32(16384) gives 00 00 40 00. The signed
  // writers cast to the unsigned type of their own width first, so -1 as an i32 becomes four FF
  // bytes.
  Msg& be(std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return *this;
  }
};

// public.orders (id key, note) as relation 16384.
Msg orders_relation() {
  // The i16 after the identity byte is the column count and has to match the groups that follow.
  // Each group is a flag byte (1 for a key column), the name, the type id and the type modifier.
  return Msg().ch('R').i32(16384).str("public").str("orders").ch('d').i16(2)
      .ch(1).str("id").i32(23).i32(-1)
      .ch(0).str("note").i32(25).i32(-1);
}

// Returns a state that already knows relation 16384, by value, so each caller works on its own
// copy. Without it a change message would stop at the missing description before reaching what a
// case is about.
PgDecoderState described() {
  PgDecoderState state;
  auto r = pgoutput_decode_message(state, orders_relation().b);
  EXPECT_TRUE(r.has_value()) << r.error();
  return state;
}

using Values = std::vector<std::optional<std::string>>;

TEST(PgoutputDecoder, MessagesThatCarryRows) {
  struct Case {
    const char* what;
    Msg msg;
    PgOp op;
    Values values;
  };
  const std::string big(3, 'x');
  // A 'u' value is filled from the same position of an 'O' image, including when that image holds
  // null. A 'K' image before 'N' does not reach the result: the update with key 9 yields 1. In the
  // UTF-8 case the literal is split after \xff because a hex escape would otherwise swallow the b.
  // The trailing-bytes case announces one column, so the row has one value although the relation
  // has two.
  std::vector<Case> cases = {
      {"insert", Msg().ch('I').i32(16384).ch('N').i16(2).text("1").text("hello"), PgOp::Insert, {"1", "hello"}},
      {"empty text is not null", Msg().ch('I').i32(16384).ch('N').i16(2).text("2").text(""), PgOp::Insert, {"2", ""}},
      {"null", Msg().ch('I').i32(16384).ch('N').i16(2).text("3").ch('n'), PgOp::Insert, {"3", std::nullopt}},
      {"invalid UTF-8 replaced", Msg().ch('I').i32(16384).ch('N').i16(2).text("4").text("a\xff" "b"), PgOp::Insert,
       {"4", "a\xEF\xBF\xBD" "b"}},
      {"update without old image", Msg().ch('U').i32(16384).ch('N').i16(2).text("1").text("new"), PgOp::Update,
       {"1", "new"}},
      {"update, unchanged value from the old row", 
       Msg().ch('U').i32(16384).ch('O').i16(2).text("1").text(big).ch('N').i16(2).text("1").ch('u'), PgOp::Update,
       {"1", big}},
      {"update, old null taken", Msg().ch('U').i32(16384).ch('O').i16(2).text("1").ch('n').ch('N').i16(2).text("1").ch('u'),
       PgOp::Update, {"1", std::nullopt}},
      {"update with key image", Msg().ch('U').i32(16384).ch('K').i16(2).text("9").ch('n').ch('N').i16(2).text("1").text("b"),
       PgOp::Update, {"1", "b"}},
      {"delete by key", Msg().ch('D').i32(16384).ch('K').i16(2).text("1").ch('n'), PgOp::Delete, {"1", std::nullopt}},
      {"delete full row", Msg().ch('D').i32(16384).ch('O').i16(2).text("1").text("x"), PgOp::Delete, {"1", "x"}},
      {"trailing bytes ignored", Msg().ch('I').i32(16384).ch('N').i16(1).text("5").ch('Z').ch('Z'), PgOp::Insert, {"5"}},
  };
  for (auto& c : cases) {
    PgDecoderState state = described();
    // Begin yields no change itself; the decoder keeps its final position, commit time and
    // transaction id in the state and stamps them on later rows, as the last expectations check.
    ASSERT_TRUE(pgoutput_decode_message(state, Msg().ch('B').i64(0x16B374D848LL).i64(1000).i32(777).b).has_value());
    auto got = pgoutput_decode_message(state, c.msg.b);
    ASSERT_TRUE(got.has_value()) << c.what << ": " << got.error();
    // The result has two levels: the outer one says the message decoded, the inner one that it
    // produced a row. Both must be asserted before the double dereference below.
    ASSERT_TRUE(got->has_value()) << c.what;
    const PgChangeRow& row = **got;
    EXPECT_EQ(row.op, c.op) << c.what;
    EXPECT_EQ(row.values, c.values) << c.what;
    EXPECT_EQ(row.relation_id, 16384u) << c.what;
    EXPECT_EQ(row.final_lsn, 0x16B374D848LL) << c.what;
    EXPECT_EQ(row.commit_time, 1000) << c.what;
    EXPECT_EQ(row.xid, 777) << c.what;
  }
}

TEST(PgoutputDecoder, MessagesWithoutRowsAndTheirState) {
  PgDecoderState state;
  // The messages are a bare type byte, so success also shows that the decoder reads no body for
  // these types.
  for (char type : {'C', 'M', 'O', 'Y'}) {
    auto got = pgoutput_decode_message(state, std::string(1, type));
    ASSERT_TRUE(got.has_value()) << type;
    EXPECT_FALSE(got->has_value()) << type;
  }
  // A change before any Begin carries zeros.
  ASSERT_TRUE(pgoutput_decode_message(state, orders_relation().b).has_value());
  // A tuple with zero columns is accepted although the relation has two, since the count comes
  // from the message.
  auto early = pgoutput_decode_message(state, Msg().ch('I').i32(16384).ch('N').i16(0).b);
  ASSERT_TRUE(early && *early);
  EXPECT_EQ((*early)->final_lsn, 0);
  EXPECT_EQ((*early)->xid, 0);
  // This reference is used only until the next description arrives; the checks after that look the
  // relation up again, so they hold however the entry is replaced.
  const PgRelation& rel = state.relations.at(16384);
  EXPECT_EQ(rel.namespace_name, "public");
  ASSERT_EQ(rel.columns.size(), 2u);
  EXPECT_TRUE(rel.columns[0].key);
  EXPECT_FALSE(rel.columns[1].key);
  EXPECT_EQ(rel.columns[1].type_id, 25u);
  // A later description replaces the earlier one; a negative column count reads as none.
  ASSERT_TRUE(pgoutput_decode_message(state, Msg().ch('R').i32(16384).str("s").str("t").ch('f').i16(-3).b));
  EXPECT_EQ(state.relations.at(16384).name, "t");
  EXPECT_TRUE(state.relations.at(16384).columns.empty());
}

// Compares whole error texts, so a change of wording in the decoder has to be repeated here.
TEST(PgoutputDecoder, FailuresNameWhatWasWrong) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  // In "wanted N bytes at P of T", P is the offset where the read began and T the message length.
  // A short Begin has its type at 0, so the eight-byte read starts at 1 of 1 + 4 = 5. For the text
  // past the end, 1 + 4 + 1 + 2 + 1 + 4 = 13 bytes precede the value and one follows, giving 13 of
  // 14. TRUNCATE names a described relation and falls back to the number for 16390; a column past
  // the description shows as "?".
  std::vector<Case> cases = {
      {"empty", "", "pgoutput: message ends early (wanted 1 bytes at 0 of 0)"},
      {"short Begin", Msg().ch('B').i32(1).b, "pgoutput: message ends early (wanted 8 bytes at 1 of 5)"},
      {"unterminated string", Msg().ch('R').i32(1).ch('p').b, "pgoutput: unterminated string"},
      {"insert without N", Msg().ch('I').i32(16384).ch('K').b, "pgoutput: expected 'N', found 'K'"},
      {"update without new tuple", Msg().ch('U').i32(16384).ch('O').i16(0).ch('X').b,
       "pgoutput: UPDATE expected a new tuple, found 'X'"},
      {"delete with N", Msg().ch('D').i32(16384).ch('N').i16(0).b,
       "pgoutput: DELETE expected a key or old tuple, found 'N'"},
      {"negative length", Msg().ch('I').i32(16384).ch('N').i16(1).ch('t').i32(-2).b, "pgoutput: negative length -2"},
      {"text past the end", Msg().ch('I').i32(16384).ch('N').i16(1).ch('t').i32(10).ch('a').b,
       "pgoutput: message ends early (wanted 10 bytes at 13 of 14)"},
      {"binary value", Msg().ch('I').i32(16384).ch('N').i16(1).ch('b').b, "pgoutput: binary values were not requested"},
      {"unknown value kind", Msg().ch('I').i32(16384).ch('N').i16(1).ch('q').b, "pgoutput: unknown value kind 'q'"},
      {"unknown message", "Z", "pgoutput: unsupported message type 'Z'"},
      {"undescribed relation", Msg().ch('I').i32(99).ch('N').i16(0).b,
       "pgoutput: a change for relation 99 arrived before its description"},
      {"unchanged value without old row", Msg().ch('U').i32(16384).ch('N').i16(2).text("1").ch('u').b,
       "pgoutput: public.orders column note was not sent on an UPDATE (an unchanged large value), and there is no "
       "old row image to take it from. Run ALTER TABLE public.orders REPLICA IDENTITY FULL so updates carry every "
       "column"},
      {"unchanged value with only a key image",
       Msg().ch('U').i32(16384).ch('K').i16(2).text("1").ch('n').ch('N').i16(2).text("1").ch('u').b,
       "pgoutput: public.orders column note was not sent on an UPDATE (an unchanged large value), and there is no "
       "old row image to take it from. Run ALTER TABLE public.orders REPLICA IDENTITY FULL so updates carry every "
       "column"},
      {"unchanged value beyond the described columns",
       Msg().ch('U').i32(16384).ch('O').i16(1).text("1").ch('N').i16(3).text("1").text("a").ch('u').b,
       "pgoutput: public.orders column ? was not sent on an UPDATE (an unchanged large value), and there is no old "
       "row image to take it from. Run ALTER TABLE public.orders REPLICA IDENTITY FULL so updates carry every "
       "column"},
      {"truncate", Msg().ch('T').i32(2).ch(0).i32(16384).i32(16390).b,
       "pgoutput: TRUNCATE of public.orders, relation 16390 cannot be expressed as row changes. Publish only "
       "insert, update and delete (the publication Sorbel creates does), and reload the table if it really was "
       "emptied"},
  };
  for (const auto& c : cases) {
    PgDecoderState state = described();
    auto got = pgoutput_decode_message(state, c.bytes);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what;
  }
}

TEST(PgoutputDecoder, HexText) {
  // The explicit length 4 keeps the NUL byte, which would otherwise end the expected string after
  // "C". Digits of either case are accepted.
  EXPECT_EQ(pgoutput_hex_bytes("4300fFaA").value(), std::string("C\0\xff\xaa", 4));
  EXPECT_EQ(pgoutput_hex_bytes("").value(), "");
  EXPECT_EQ(pgoutput_hex_bytes("abc").error(), "odd-length hex (3 chars)");
  EXPECT_EQ(pgoutput_hex_bytes("00g1").error(), "not hex at 2");
  // The reported position is the start of the bad pair, not the bad character: the x sits at 1,
  // the error says 0.
  EXPECT_EQ(pgoutput_hex_bytes("0x").error(), "not hex at 0");
}

}  // namespace
}  // namespace sorbel
