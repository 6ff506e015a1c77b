#pragma once
// XML output: the escaping of element text and attribute values, and a writer that lays tags
// out indented by two spaces per open element, with text and CDATA kept on their tag's line.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorbel {

// Element text: "<", ">", "&", "'", '"' and CR escaped; tab and line feed kept.
std::string escape_xml_text(std::string_view text);
// Attribute values: the same, and tab and line feed too.
std::string escape_xml_attribute(std::string_view text);

class XmlWriter {
 public:
  using Attributes = std::vector<std::pair<std::string, std::string>>;  // names and raw values

  XmlWriter() { out_.reserve(4096); }
  void declaration();  // <?xml version="1.0" encoding="UTF-8"?>
  void start(std::string_view name, const Attributes& attributes = {});
  void end(std::string_view name);
  void empty(std::string_view name, const Attributes& attributes = {});
  void text(std::string_view raw);    // escaped here
  void cdata(std::string_view content);  // written as given
  // The remaining events, each on a line of its own, content written as given.
  void comment(std::string_view content);                 // <!--content-->
  void processing_instruction(std::string_view content);  // <?content?>
  void doctype(std::string_view content);                 // <!DOCTYPE content>
  void entity_reference(std::string_view name);           // &name;
  const std::string& output() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void line();
  void tag_body(std::string_view name, const Attributes& attributes);
  std::string out_;
  std::size_t indent_ = 0;
  bool line_break_ = false;
};

// True when `name` can stand as an element name (an XML Name).
bool is_xml_name(std::string_view name);

}  // namespace sorbel
