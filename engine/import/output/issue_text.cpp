#include "engine/import/output/issue_text.h"

#include <fmt/format.h>

#include "engine/base/utf8.h"
#include "engine/import/text_internal.h"

namespace sorbel {
namespace {

// Java that does not translate is shown to say which column needs work, not to be ported from
// the report: a generated expression can run to megabytes, and a report line that long helps
// nobody. The whole text stays in the job file.
std::string shown_expression(std::string_view expression) {
  if (utf8_count(expression) <= kShownExpressionChars) return std::string(expression);
  return fmt::format("{}... (cut at {} of {} characters; the whole expression is in the job file)",
                     utf8_prefix(expression, kShownExpressionChars), kShownExpressionChars, utf8_count(expression));
}

struct IssueSentence {
  std::string operator()(const ImportIssue::Unmapped& i) const {
    return fmt::format("{}: no Sorbel equivalent for {}; the node was imported as a placeholder and needs replacing by hand",
                       i.node, i.component);
  }
  std::string operator()(const ImportIssue::Repository& i) const {
    return fmt::format("{} ({}) uses a repository connection, so its host and credentials are not in this job file. "
                       "Fill them in, or point the node at a saved connection",
                       i.node, i.detail);
  }
  std::string operator()(const ImportIssue::EncryptedValue& i) const {
    return fmt::format("{}: {} is encrypted with a Studio key and cannot be read. Set {} in the environment before running",
                       i.node, i.what, i.placeholder);
  }
  std::string operator()(const ImportIssue::UntranslatedColumn& i) const {
    return fmt::format("{}: output column {} is computed by Java (`{}`), which does not translate. "
                       "Rewrite it as a SQL expression",
                       i.node, i.column, shown_expression(i.expression));
  }
  std::string operator()(const ImportIssue::ReturnsRows& i) const {
    return fmt::format("{}: the job it calls hands rows back to this one. A child pipeline runs for its side effects "
                       "and returns nothing, so this node would stand in an empty relation. Have the child write a "
                       "table this job reads, or fold the child's work in here",
                       i.node);
  }
  std::string operator()(const ImportIssue::JavaBody& i) const {
    if (i.onlyPrints)
      return fmt::format("{}: the Java body only prints, so it carries no rules to port. Drop the node, or replace it "
                         "with a log",
                         i.node);
    return fmt::format("{}: the Java body has to be rewritten as SQL before this job runs", i.node);
  }
  std::string operator()(const ImportIssue::SetsFromRow& i) const {
    return fmt::format("{}: sets {} from the row it is given. The Java ran once per row, so the last row decided what "
                       "they held; a node sets them once, from the first row. The same thing for a single row, a "
                       "different one for more",
                       i.node, join_import_texts(i.names, ", "));
  }
  std::string operator()(const ImportIssue::WriteAction& i) const {
    return fmt::format("{}: the legacy write action {} amends rows that match the key and drops the rest. The nearest "
                       "write mode here is '{}', which also inserts the rows that do not match. Check that is what "
                       "the table should hold",
                       i.node, i.action, i.mode);
  }
  std::string operator()(const ImportIssue::DatabaseChange& i) const {
    return fmt::format("{}: this step runs a {}, which changes the database rather than returning rows. A SQL step "
                       "here is read as a query and becomes a view, so the {} would not run. Move it into the sink "
                       "that writes the table, or run it outside the pipeline",
                       i.node, i.statement, i.statement);
  }
  std::string operator()(const ImportIssue::UnlabelledLink& i) const {
    return fmt::format("{}: the link to {} does not say which of its outputs it carries ({}). It was attached to the "
                       "first; check that is the one intended, because the outputs of a mapper are usually "
                       "alternatives",
                       i.node, i.target, join_import_texts(i.outputs, ", "));
  }
  std::string operator()(const ImportIssue::Note& i) const { return fmt::format("{}: {}", i.node, i.text); }
};

}  // namespace

std::string import_issue_text(const ImportIssue& issue) { return std::visit(IssueSentence{}, issue.value); }

}  // namespace sorbel
