// The mapper's lexical scanners: port references, WHERE or QUALIFY, output-name mentions and the
// two rewrites of port qualifiers.

#include "engine/builders/mapper/scan.h"

#include <gtest/gtest.h>

namespace sorbel {
namespace {

using Ports = std::set<std::string>;

TEST(LookupPortRefs, FindsQualifiersOutsideLiterals) {
  struct Case {
    const char* text;
    Ports ports;
  };
  const Case cases[] = {
      {"'lookup_9.x' || lookup_1.y", {"lookup_1"}},
      {"'it''s' || lookup_2.z", {"lookup_2"}},
      {"lookupCity.x + lookup_1.name", {"lookup_1", "lookupCity"}},
      {"mylookup_1.x + lookup_1 + x.lookup_3", {}},
      {"1lookup_4.x", {}},
      {"\xC3\xA9lookup_5.x", {}},  // glued to an accented letter: one longer word
      {"'unclosed lookup_6.x", {}},
      // DuckDB's other strings and its comments hide what they hold; a quoted name does not.
      {"$$lookup_7.x$$ || E'\\'lookup_8.x' || lookup_1.y -- lookup_9.x", {"lookup_1"}},
      {"$$it's$$ || lookup_2.z", {"lookup_2"}},
      {"\"lookup_3.x\"", {"lookup_3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_port_refs(c.text), c.ports) << c.text;
}

TEST(FilterClauseKeyword, QualifyOnlyForWindowCalls) {
  struct Case {
    const char* filter;
    const char* keyword;
  };
  const Case cases[] = {
      {"OVER(ORDER BY x) > 1", " QUALIFY "},
      {"row_number() over  (PARTITION BY id) = 1", " QUALIFY "},
      {"sum(x) Over\n(ORDER BY t) > 3", " QUALIFY "},
      {"takeover (1)", " WHERE "},
      {"overdue = true", " WHERE "},
      {"name = 'x over (y)'", " WHERE "},
      // DuckDB's plain strings take no backslash escape; its E'' strings, dollar quotes and
      // comments hide what they hold.
      {"name = 'C:\\' AND rank() OVER (ORDER BY a) < 3", " QUALIFY "},
      {"name = E'it\\'s' AND rank() OVER (ORDER BY a) < 3", " QUALIFY "},
      {"name = $$x over (y)$$", " WHERE "},
      {"name = 'a' -- over (\n", " WHERE "},
      {"ove", " WHERE "},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_clause_keyword(c.filter), c.keyword) << c.filter;
}

TEST(MentionsOutputName, ComparesWordsNotQualifiers) {
  const Ports outputs{"amount", "name", "café"};
  struct Case {
    const char* expression;
    bool mentioned;
  };
  const Case cases[] = {
      {"t.amount + 1", true},
      {"amount.x", false},
      {"'amount' || x", false},
      {"upper(\"name\")", true},
      {"amounts * 2", false},
      {"caf\xC3\xA9 || x", true},
      {"name", true},
      {"", false},
      {"$$it's$$ || amount", true},
      {"$$amount$$ || x -- name", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mentions_output_name(c.expression, outputs), c.mentioned) << c.expression;
}

TEST(QualifyPortRefs, RewritesKnownQualifiersOnly) {
  const MapperAliases aliases{{"main", "\"orders\""}, {"lookup_1", "\"customers\""}};
  struct Case {
    const char* text;
    const char* rewritten;
  };
  const Case cases[] = {
      {"main.amount * lookup_1.rate", R"("orders"."amount" * "customers"."rate")"},
      {"amount + main", "amount + main"},
      {"count(main.*)", "count(main.*)"},
      {R"("lookup_1.name")", R"("customers"."name")"},
      {R"("lookup_1.")", R"("lookup_1.")"},
      {R"("other.name")", R"("other.name")"},
      {R"(lookup_1."Full ""Name""")", R"("customers"."Full ""Name""")"},
      {"lookup_2.x + xmain.y", "lookup_2.x + xmain.y"},
      {"'main.x' || main.x", R"('main.x' || "orders"."x")"},
      {"main.caf\xC3\xA9 || 'caf\xC3\xA9'", "\"orders\".\"caf\xC3\xA9\" || 'caf\xC3\xA9'"},
      {"\"unclosed main.x", "\"unclosed \"orders\".\"x\""},
      {"$$it's$$ || main.x || E'\\'main.y' -- main.z", R"($$it's$$ || "orders"."x" || E'\'main.y' -- main.z)"},
  };
  for (const auto& c : cases) EXPECT_EQ(qualify_port_refs(c.text, aliases), c.rewritten) << c.text;
}

TEST(StripPortPrefixes, DropsMainAndLookupQualifiers) {
  struct Case {
    const char* text;
    const char* stripped;
  };
  const Case cases[] = {
      {"upper(main.name)", "upper(name)"},
      {"main.a.b", "a.b"},
      {"main_table.x + x.main.y", "main_table.x + x.main.y"},
      {"lookupx.y", "y"},
      {"lookup_1.rate*main.qty", "rate*qty"},
      {"'main.x' || main.x", "'main.x' || x"},
      {"caf\xC3\xA9.main.x", "caf\xC3\xA9.main.x"},
      {"$$main.x$$ || main.x /* main.y */", "$$main.x$$ || x /* main.y */"},
      {"$$it's$$ || main.x", "$$it's$$ || x"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_port_prefixes(c.text), c.stripped) << c.text;
}

TEST(QualifyJoinKey, BareNamesTakeTheSideAlias) {
  const MapperAliases aliases{{"main", "\"o\""}, {"lookup_1", "\"c\""}};
  EXPECT_EQ(qualify_join_key(" customer_id ", "\"o\"", aliases), R"("o"."customer_id")");
  EXPECT_EQ(qualify_join_key("id", "\"c\"", aliases), R"("c"."id")");
  EXPECT_EQ(qualify_join_key("lower(main.email)", "\"c\"", aliases), R"(lower("o"."email"))");
  EXPECT_EQ(qualify_join_key("lookup_1.id", "\"o\"", aliases), R"("c"."id")");
}

TEST(CastAndQuotedIdent, Basics) {
  EXPECT_EQ(cast_to_type("a + 1", std::string("INTEGER")), "CAST(a + 1 AS INTEGER)");
  EXPECT_EQ(cast_to_type("a + 1", std::nullopt), "a + 1");
  auto q = parse_quoted_ident(R"(x "a""b" y)", 2);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->first, 8u);
  EXPECT_EQ(q->second, "a\"b");
  EXPECT_FALSE(parse_quoted_ident(R"("open "" end)", 0));
}

}  // namespace
}  // namespace sorbel
