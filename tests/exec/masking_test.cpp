#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/exec/masking/masking.h"

using namespace sorbel;

namespace {

// ----- tags to modes -----

struct TagCase {
  std::string name;
  std::vector<std::string> tags;
  std::optional<MaskMode> expected;
};

class MaskTags : public testing::TestWithParam<TagCase> {};

TEST_P(MaskTags, SelectMode) { EXPECT_EQ(mask_mode_for_tags(GetParam().tags), GetParam().expected); }

const MaskMode kRedact{MaskKind::Redact, 0};
const MaskMode kNull{MaskKind::Null, 0};
const MaskMode kHash{MaskKind::Hash, 0};
MaskMode last(std::uint64_t n) { return {MaskKind::Last, n}; }

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskTags,
    testing::Values(TagCase{"mask_before_pii", {"PII", "mask:last4"}, last(4)},
                    TagCase{"secret_before_mask", {" Secret ", "mask:null"}, kRedact},
                    TagCase{"pii_alone_hashes", {"pii"}, kHash},
                    TagCase{"first_mask_decides", {"mask:hash", "mask:null"}, kHash},
                    TagCase{"mask_null", {"mask:null"}, kNull},
                    TagCase{"mask_redact", {"mask:redact"}, kRedact},
                    TagCase{"last_without_count", {"mask:last"}, kRedact},
                    TagCase{"last_with_blank", {"mask:last 4"}, kRedact},
                    TagCase{"last_negative", {"mask:last-2"}, kRedact},
                    TagCase{"last_plus_upper", {" mask:LAST+3 "}, last(3)},
                    TagCase{"last_overflow", {"mask:last99999999999999999999999"}, kRedact},
                    TagCase{"unknown_mask_redacts", {"mask:blur"}, kRedact},
                    TagCase{"no_mask_tags", {"owner:sales", "masked"}, std::nullopt},
                    TagCase{"no_tags", {}, std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(MaskPlanEntry, KeepsColumnOrderAndSkipsUntagged) {
  std::vector<Column> columns(3);
  columns[0].name = "phone";
  columns[0].tags = {"mask:last4"};
  columns[1].name = "id";
  columns[2].name = "email";
  columns[2].tags = {"pii"};
  EXPECT_EQ(mask_plan_entry(columns),
            (std::vector<MaskPlanEntry>{{"phone", last(4)}, {"email", kHash}}));
}

// ----- values -----

struct ValueCase {
  std::string name;
  std::string value;  // JSON text
  MaskMode mode;
  std::string expected;  // JSON text
};

class MaskValue : public testing::TestWithParam<ValueCase> {};

TEST_P(MaskValue, Masks) {
  EXPECT_EQ(mask_value(Json::parse(GetParam().value), GetParam().mode), Json::parse(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MaskValue,
    testing::Values(ValueCase{"last4", R"("555-0501")", last(4), R"("***0501")"},
                    ValueCase{"last4_short_text", R"("abc")", last(4), R"("***")"},
                    ValueCase{"last_equal_length", R"("abcd")", last(4), R"("***")"},
                    ValueCase{"last0", R"("abc")", last(0), R"("***")"},
                    ValueCase{"last2_number", "12345", last(2), R"("***45")"},
                    ValueCase{"last_counts_characters_not_bytes", R"("naïve")", last(3), R"("***ïve")"},
                    ValueCase{"hash_number_hashes_text", "5", kHash, R"("#ef2d127de3")"},
                    ValueCase{"hash_string_same_as_number", R"("5")", kHash, R"("#ef2d127de3")"},
                    ValueCase{"hash_object_compact_text", R"({ "a" : 1 })", kHash, R"("#015abd7f5c")"},
                    ValueCase{"redact_number", "42", kRedact, R"("***")"},
                    ValueCase{"null_mode", R"("x")", kNull, "null"},
                    ValueCase{"null_stays_null_redact", "null", kRedact, "null"},
                    ValueCase{"null_stays_null_hash", "null", kHash, "null"},
                    ValueCase{"null_stays_null_last", "null", last(2), "null"}),
    [](const auto& info) { return info.param.name; });

// ----- secrets in texts -----

using Masks = std::vector<std::pair<std::string, std::string>>;

TEST(MaskSecretText, MasksNextToWordCharacters) {
  Masks masks{{"hunter2", "${SORBEL_PASSWORD}"}};
  EXPECT_EQ(mask_secret_text("password=hunter2 user_hunter2 hunter2x hunter2", masks),
            "password=${SORBEL_PASSWORD} user_${SORBEL_PASSWORD} ${SORBEL_PASSWORD}x ${SORBEL_PASSWORD}");
  EXPECT_EQ(mask_secret_text("ATTACH 'host=db password=hunter2hunter2'", masks),
            "ATTACH 'host=db password=${SORBEL_PASSWORD}${SORBEL_PASSWORD}'");
}

TEST(MaskSecretText, MasksTheSqlLiteralFormOfAQuote) {
  Masks masks{{"o'k-secret", "SORBEL_CONTEXT_SECRET"}};
  EXPECT_EQ(mask_secret_text("a o'k-secret b 'o''k-secret' co''k-secretx", masks),
            "a SORBEL_CONTEXT_SECRET b 'SORBEL_CONTEXT_SECRET' cSORBEL_CONTEXT_SECRETx");
}

// A secret too short to be told from ordinary words is masked only where it stands as a value.
TEST(MaskSecretText, AShortSecretOnlyWhereItStandsAsAValue) {
  Masks masks{{"p", "${SORBEL_PASSWORD}"}};
  EXPECT_EQ(mask_secret_text("Oracle client support could not be loaded; password=p, 'p'", masks),
            "Oracle client support could not be loaded; password=${SORBEL_PASSWORD}, '${SORBEL_PASSWORD}'");
}

TEST(MaskSecretText, LongerSecretFirstAndEmptySkipped) {
  Masks masks{{"abcdefgh", "${A}"}, {"", "${EMPTY}"}, {"abcdef", "${B}"}};
  EXPECT_EQ(mask_secret_text("abcdefgh abcdef xabcdefx", masks), "${A} ${B} x${B}x");
  EXPECT_EQ(mask_secret_text("nothing here", masks), "nothing here");
}

// A text cut short inside a secret, as DuckDB cuts a long statement in its error's excerpt: the
// piece beside the cut mark is part of the secret, and masked; a piece under four bytes, or text
// away from a mark, is left as it is.
TEST(MaskSecretText, APieceOfASecretBesideACutMark) {
  Masks masks{{"/srv/vault/hunter2-keys.csv", "${SOURCE_FILE}"}, {"s3cr\xC3\xA9t-token", "${TOKEN}"}};
  struct Case {
    const char* text;
    const char* shown;
  };
  for (const Case& c : {
           Case{"LINE 1: ...read_csv('/srv/vault/hunt...", "LINE 1: ...read_csv('${SOURCE_FILE}..."},
           Case{"...ter2-keys.csv', header=true)", "...${SOURCE_FILE}', header=true)"},
           Case{"from ...ult/hunter2... on", "from ...${SOURCE_FILE}... on"},
           Case{"a cut \xE2\x80\xA6keys.csv' here", "a cut \xE2\x80\xA6${SOURCE_FILE}' here"},
           Case{"token s3cr\xC3...", "token ${TOKEN}..."},
           Case{"short /sr... and .csv...", "short /sr... and ${SOURCE_FILE}..."},
           Case{"vault hunter2 with no mark", "vault hunter2 with no mark"},
           Case{"plain ... text ...", "plain ... text ..."},
       })
    EXPECT_EQ(mask_secret_text(c.text, masks), c.shown) << c.text;
}

// ----- reject watch and row-count log -----

PipelineNode sparse_node(std::string id, std::string component, Json props = nullptr) {
  PipelineNode n;
  n.id = id;
  n.data.label = "L-" + id;
  if (!component.empty()) n.data.componentId = component;
  if (!props.is_null()) n.data.properties = JsonValue(props);
  return n;
}

PipelineEdge port_edge(std::string source, std::string target,
                       std::optional<std::string> source_handle = std::nullopt,
                       std::optional<std::string> target_handle = std::nullopt) {
  PipelineEdge e;
  e.id = source + "-" + target;
  e.source = source;
  e.target = target;
  e.sourceHandle = source_handle;
  e.targetHandle = target_handle;
  return e;
}

TEST(QaRejectWatch, PicksRejectingChecksWithMainInput) {
  PipelineDoc doc;
  doc.nodes = {
      sparse_node("src", "src.csv"),
      sparse_node("range", "qa.range"),                                      // default onFail: watched
      sparse_node("warn", "qa.range", Json{{"onFail", "warn"}}),             // warns only
      sparse_node("notnull", "qa.notnull", Json{{"onFail", " REJECT "}}),    // reject port unconnected
      sparse_node("lookup", "qa.refintegrity"),                              // input on a side port only
      sparse_node("blank", "qa.unique", Json{{"onFail", ""}}),               // blank counts as reject
      sparse_node("filter", "qa.regex", Json{{"onFail", 3}}),                // not text: reject
      sparse_node("sel", "xf.select"),
  };
  doc.edges = {
      port_edge("src", "range", "main", ""),
      port_edge("range", "sel", "reject"),
      port_edge("src", "warn"),
      port_edge("src", "notnull"),
      port_edge("src", "lookup", std::nullopt, "lookup_1"),
      port_edge("sel", "blank"),
      port_edge("src", "blank"),
      port_edge("src", "filter"),
      port_edge("filter", "sel", "filter"),
      port_edge("src", "sel"),
  };
  EXPECT_EQ(next_qa_reject_watch(doc),
            (std::vector<QaRejectWatch>{{"range", "L-range", "src", true},
                                        {"notnull", "L-notnull", "src", false},
                                        {"blank", "L-blank", "sel", false},
                                        {"filter", "L-filter", "src", true}}));
}

TEST(RowCountLog, OnlyBooleanTrueQualifies) {
  std::vector<PipelineNode> nodes = {sparse_node("a", "src.csv", Json{{"logRowCount", true}}),
                                     sparse_node("b", "src.csv", Json{{"logRowCount", "true"}}),
                                     sparse_node("c", "src.csv", Json{{"logRowCount", false}}),
                                     sparse_node("d", "src.csv"),
                                     sparse_node("e", "", Json{{"logRowCount", true}})};
  EXPECT_EQ(next_row_count_log_node(nodes), (std::vector<RowCountLogNode>{{"a", "L-a"}, {"e", "L-e"}}));
}

}  // namespace
