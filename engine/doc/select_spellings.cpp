#include "engine/doc/select_spellings.h"

#include <array>

#include "engine/base/text.h"

namespace sorbel {

namespace {

struct SpellingRow {
  std::string_view component, key;
  SelectSpelling rule;
};
constexpr SelectSpelling kTrimAnyCase = SelectSpelling::TrimAnyCase;
constexpr SelectSpelling kAnyCase = SelectSpelling::AnyCase;
// Every select whose builder reads more than the exact option, with how it reads it.
constexpr std::array<SpellingRow, 97> kSpellings{{
    {"qa.notnull", "onFail", kTrimAnyCase},
    {"qa.schemavalidate", "onFail", kTrimAnyCase},
    {"qa.range", "onFail", kTrimAnyCase},
    {"qa.regex", "onFail", kTrimAnyCase},
    {"qa.unique", "onFail", kTrimAnyCase},
    {"qa.outlier", "onFail", kTrimAnyCase},
    {"xf.union", "matchBy", kTrimAnyCase},
    {"xf.unionall", "matchBy", kTrimAnyCase},
    {"xf.intersect", "matchBy", kTrimAnyCase},
    {"xf.except", "matchBy", kTrimAnyCase},
    {"xf.sort", "direction", kTrimAnyCase},
    {"ctl.merge", "matchBy", kTrimAnyCase},
    {"xf.dt.extract", "unit", kTrimAnyCase},
    {"src.xml", "xsdChangePolicy", kTrimAnyCase},
    // Lower-cased, not trimmed: " sftp" is FTP and " copy" an unknown op.
    {"ctl.file", "op", kAnyCase},
    {"src.ftp", "protocol", kAnyCase},
    {"src.ftp", "format", kAnyCase},
    {"snk.ftp", "protocol", kAnyCase},
    {"snk.ftp", "format", kAnyCase},
    // The one step reads "null" in any letter case as its null mode, anything else as fail.
    {"xf.jq", "onError", kAnyCase},
    // Sinks written by COPY, which only replaces: file_sink_mode_check.
    {"snk.csv", "mode", kTrimAnyCase},
    {"snk.tsv", "mode", kTrimAnyCase},
    {"snk.json", "mode", kTrimAnyCase},
    {"snk.jsonl", "mode", kTrimAnyCase},
    {"snk.parquet", "mode", kTrimAnyCase},
    {"snk.excel", "mode", kTrimAnyCase},
    {"snk.spatial", "mode", kTrimAnyCase},
    {"snk.s3", "mode", kTrimAnyCase},
    {"snk.gcs", "mode", kTrimAnyCase},
    {"snk.azureblob", "mode", kTrimAnyCase},
    {"snk.minio", "mode", kTrimAnyCase},
    {"snk.r2", "mode", kTrimAnyCase},
    {"snk.b2", "mode", kTrimAnyCase},
    {"snk.iceberg", "mode", kAnyCase},
    // The one mode snk.delta writes in, as the property check always read it.
    {"snk.delta", "mode", kTrimAnyCase},
    {"snk.delta", "writeMode", kTrimAnyCase},
    // The Kafka client's mechanism words.
    {"src.kafka", "saslMechanism", SelectSpelling::Mechanism},
    {"src.redpanda", "saslMechanism", SelectSpelling::Mechanism},
    {"snk.kafka", "saslMechanism", SelectSpelling::Mechanism},
    {"snk.redpanda", "saslMechanism", SelectSpelling::Mechanism},
    {"src.kafka", "security", kAnyCase},
    {"src.redpanda", "security", kAnyCase},
    {"snk.kafka", "security", kAnyCase},
    {"snk.redpanda", "security", kAnyCase},
    // Salesforce operations ("hardDelete", "queryAll" in any letter case).
    {"snk.salesforce", "operation", kAnyCase},
    {"snk.salesforce.bulk", "operation", kAnyCase},
    {"src.salesforce.bulk", "operation", kAnyCase},
    // HTTP methods, upper-cased into the request line.
    {"snk.rest", "method", kAnyCase},
    {"snk.webhook", "method", kAnyCase},
    {"src.airtable", "method", kAnyCase},
    {"src.asana", "method", kAnyCase},
    {"src.clickup", "method", kAnyCase},
    {"src.couchdb", "method", kAnyCase},
    {"src.dhis2", "method", kAnyCase},
    {"src.discord", "method", kAnyCase},
    {"src.github", "method", kAnyCase},
    {"src.gitlab", "method", kAnyCase},
    {"src.hubspot", "method", kAnyCase},
    {"src.intercom", "method", kAnyCase},
    {"src.jira", "method", kAnyCase},
    {"src.mailchimp", "method", kAnyCase},
    {"src.notion", "method", kAnyCase},
    {"src.odata", "method", kAnyCase},
    {"src.pipedrive", "method", kAnyCase},
    {"src.quickbooks", "method", kAnyCase},
    {"src.rest", "method", kAnyCase},
    {"src.salesforce", "method", kAnyCase},
    {"src.sap", "method", kAnyCase},
    {"src.sap.rfc", "method", kAnyCase},
    {"src.segment", "method", kAnyCase},
    {"src.sendgrid", "method", kAnyCase},
    {"src.shopify", "method", kAnyCase},
    {"src.slack", "method", kAnyCase},
    {"src.soap", "method", kAnyCase},
    {"src.stripe", "method", kAnyCase},
    {"src.telegram", "method", kAnyCase},
    {"src.trello", "method", kAnyCase},
    {"src.twilio", "method", kAnyCase},
    {"src.xero", "method", kAnyCase},
    {"src.zendesk", "method", kAnyCase},
    // File formats and shapes.
    {"src.json", "format", kTrimAnyCase},
    {"src.jsonl", "format", kTrimAnyCase},
    {"src.s3", "format", kTrimAnyCase},
    {"src.gcs", "format", kTrimAnyCase},
    {"src.azureblob", "format", kTrimAnyCase},
    {"src.http", "format", kTrimAnyCase},
    {"src.minio", "format", kTrimAnyCase},
    {"src.r2", "format", kTrimAnyCase},
    {"src.b2", "format", kTrimAnyCase},
    {"snk.json", "format", kAnyCase},
    {"snk.jsonl", "format", kAnyCase},
    {"snk.parquet", "parquetVersion", kTrimAnyCase},
    {"src.iceberg", "catalog", kAnyCase},
    {"snk.iceberg", "catalog", kAnyCase},
    // Column steps.
    {"xf.case", "pattern", kAnyCase},
    {"xf.dt.add", "unit", kAnyCase},
    {"xf.dt.bin", "unit", kAnyCase},
}};

struct AliasRow {
  std::string_view component, key, value;
};
constexpr std::array<AliasRow, 4> kAliases{{
    {"xf.join", "joinType", "outer"},    // read as "full"
    {"xf.lookup", "joinType", "outer"},  // read as "full"
    {"xf.case", "pattern", "initcap"},   // read as "title"
    {"xf.case", "pattern", "proper"},    // read as "title"
}};

}  // namespace

SelectSpelling select_spelling(std::string_view component, std::string_view key) {
  for (const SpellingRow& row : kSpellings)
    if (row.component == component && row.key == key) return row.rule;
  return SelectSpelling::Exact;
}

std::vector<std::string> select_aliases(std::string_view component, std::string_view key) {
  std::vector<std::string> out;
  for (const AliasRow& a : kAliases)
    if (a.component == component && a.key == key) out.emplace_back(a.value);
  return out;
}

std::string spelled_as(SelectSpelling rule, std::string_view text) {
  switch (rule) {
    case SelectSpelling::Exact: return std::string(text);
    case SelectSpelling::AnyCase: return ascii_lower(text);
    case SelectSpelling::TrimAnyCase: return ascii_lower(trim_view(text));
    case SelectSpelling::Mechanism: {
      std::string out;
      for (char c : ascii_upper(text)) {
        if (c == ' ') continue;
        out.push_back(c == '_' ? '-' : c);
      }
      return out;
    }
  }
  return std::string(text);
}

bool select_reads_as(std::string_view component, std::string_view key, std::string_view text,
                     std::string_view option) {
  const SelectSpelling rule = select_spelling(component, key);
  return spelled_as(rule, text) == spelled_as(rule, option);
}

std::optional<std::string> select_choice(std::string_view component, std::string_view key,
                                         std::string_view text, const std::vector<std::string>& choices) {
  for (const std::string& choice : choices)
    if (select_reads_as(component, key, text, choice)) return choice;
  return std::nullopt;
}

}  // namespace sorbel
