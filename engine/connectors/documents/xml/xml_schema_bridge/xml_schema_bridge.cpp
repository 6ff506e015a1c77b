#include "xml_schema_bridge.h"

#include <libxml/xmlerror.h>
#include <libxml/xmlreader.h>

#include <memory>

namespace sorbel {

namespace {

std::string text_of(const xmlChar* s) { return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s)); }

std::string last_error(const char* fallback) {
  const xmlError* err = xmlGetLastError();
  if (err == nullptr || err->message == nullptr) return fallback;
  std::string message = err->message;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  if (err->line > 0) message += " (line " + std::to_string(err->line) + ")";
  return message;
}

bool parse(const std::string& text, std::vector<XmlSchemaTag>& tags, std::string& error) {
  xmlResetLastError();
  // XML_PARSE_NONET: nothing is fetched; no XML_PARSE_NOENT and no XML_PARSE_DTDLOAD: entities
  // stay unsubstituted in content and no external DTD is read.
  std::unique_ptr<xmlTextReader, void (*)(xmlTextReaderPtr)> reader(
      xmlReaderForMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8",
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeTextReader);
  if (!reader) {
    error = "cannot start the XML reader";
    return false;
  }
  for (;;) {
    const int rc = xmlTextReaderRead(reader.get());
    if (rc == 0) return true;
    if (rc < 0) {
      error = last_error("malformed XML");
      return false;
    }
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_END_ELEMENT) {
      XmlSchemaTag tag;
      tag.kind = XmlSchemaTag::End;
      tag.local_name = text_of(xmlTextReaderConstLocalName(reader.get()));
      tags.push_back(std::move(tag));
      continue;
    }
    if (type != XML_READER_TYPE_ELEMENT) continue;
    XmlSchemaTag tag;
    tag.kind = xmlTextReaderIsEmptyElement(reader.get()) == 1 ? XmlSchemaTag::Empty : XmlSchemaTag::Start;
    tag.local_name = text_of(xmlTextReaderConstLocalName(reader.get()));
    while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
      tag.attributes.emplace_back(text_of(xmlTextReaderConstName(reader.get())),
                                  text_of(xmlTextReaderConstValue(reader.get())));
    }
    xmlTextReaderMoveToElement(reader.get());
    tags.push_back(std::move(tag));
  }
}

}  // namespace

}  // namespace sorbel

extern "C" __attribute__((visibility("default"))) const void* sorbel_bridge_xml_schema() {
  static const sorbel::XmlSchemaBridge table{sorbel::parse};
  return &table;
}
