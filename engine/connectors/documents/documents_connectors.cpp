#include "engine/connectors/documents/documents_connectors.h"

#include <mutex>

#include "engine/connectors/documents/html/source.h"
#include "engine/connectors/documents/pdf_source.h"
#include "engine/connectors/documents/yaml_toml/stages.h"
#include "engine/connectors/documents/xml/sink.h"
#include "engine/connectors/documents/xml/source.h"
#include "engine/exec/loop/native.h"

namespace sorbel {

namespace {

// One line per executor: the kind's executor name and the function that runs it.
void bind_all() {
  bind_native_executor("run_toml_yaml_source", run_toml_yaml_source);
  bind_native_executor("run_toml_yaml_sink", run_toml_yaml_sink);
  bind_native_executor("run_pdf_source", run_pdf_source);
  bind_native_executor("run_html_source", run_html_source);
  bind_native_executor("run_xml_source", run_xml_source);
  bind_native_executor("run_xml_sink", run_xml_sink);
}

}  // namespace

void register_document_connectors() {
  static std::once_flag once;
  std::call_once(once, bind_all);
}

}  // namespace sorbel
