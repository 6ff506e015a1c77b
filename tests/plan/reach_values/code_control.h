#pragma once
// Fields of single components that hold a value, never a path or an address: "{component}.{key}"
// and what the field holds.

#include <map>
#include <string>

namespace sorbel::reach_values {

inline const std::map<std::string, std::string>& code_control_fields() {
  static const std::map<std::string, std::string> fields = {
      {"ctl.die.dieIf", "a condition the step tests"},
      {"snk.avro.recordName", "the Avro record's name"},
      {"snk.avro.schemaJson", "an Avro schema's text"},
      {"snk.lancedb.region", "a LanceDB Cloud region, part of the host declared for a db:// uri"},
      {"snk.model.name", "the model's name, made the file name of the folder declared for its cards"},
      {"snk.xml.rootElement", "an element name"},
      {"snk.xml.rowElement", "an element name"},
      {"src.html.httpUserAgent", "a User-Agent header"},
      {"src.html.nextPageAttribute", "an attribute name"},
      {"src.html.nextPageSelector", "a CSS selector"},
      {"src.html.rowSelector", "a CSS selector"},
      {"src.lancedb.region", "a LanceDB Cloud region, part of the host declared for a db:// uri"},
      {"src.pixeltable.columns", "column names"},
      {"src.pixeltable.filter", "a Pixeltable filter expression"},
      {"src.xml.rootPath", "a path of elements inside the document"},
      {"src.xml.rowPath", "a path of elements inside the document"},
      {"xf.ai.pii.types", "the kinds of personal data to find"},
      {"xf.archive.extract.exclude", "patterns of member names inside an archive"},
      {"xf.archive.extract.include", "patterns of member names inside an archive"},
      {"xf.dbt.model", "the SQL of an inline dbt model"},
      {"xf.incremental.initialValue", "a watermark value"},
      {"xf.jq.filter", "a jq filter"},
      {"xf.tumble.allowedLateness", "an interval"},
      {"xf.tumble.size", "an interval"},
  };
  return fields;
}

}  // namespace sorbel::reach_values
