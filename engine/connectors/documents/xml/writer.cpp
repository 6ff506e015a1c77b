#include "engine/connectors/documents/xml/writer.h"

#include "engine/base/utf8.h"

namespace sorbel {

namespace {

std::string escape(std::string_view text, bool attribute) {
  auto replacement = [attribute](char c) -> const char* {
    switch (c) {
      case '<': return "&lt;";
      case '>': return "&gt;";
      case '&': return "&amp;";
      case '\'': return "&apos;";
      case '"': return "&quot;";
      case '\r': return "&#13;";
      case '\t': return attribute ? "&#9;" : nullptr;
      case '\n': return attribute ? "&#10;" : nullptr;
      default: return nullptr;
    }
  };
  std::string out;
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* r = replacement(text[i]);
    if (r == nullptr) continue;
    if (out.empty()) out.reserve(text.size() + 16);
    out.append(text.substr(run, i - run));
    out.append(r);
    run = i + 1;
  }
  if (run == 0) return std::string(text);
  out.append(text.substr(run));
  return out;
}

}  // namespace

std::string escape_xml_text(std::string_view text) { return escape(text, false); }
std::string escape_xml_attribute(std::string_view text) { return escape(text, true); }

void XmlWriter::line() {
  if (!line_break_) return;
  out_ += '\n';
  out_.append(indent_, ' ');
}

void XmlWriter::tag_body(std::string_view name, const Attributes& attributes) {
  out_ += '<';
  out_ += name;
  for (const auto& [key, value] : attributes) {
    out_ += ' ';
    out_ += key;
    out_ += "=\"";
    out_ += escape_xml_attribute(value);
    out_ += '"';
  }
}

void XmlWriter::declaration() {
  line();
  out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  line_break_ = true;
}

void XmlWriter::start(std::string_view name, const Attributes& attributes) {
  line();
  tag_body(name, attributes);
  out_ += '>';
  indent_ += 2;
  line_break_ = true;
}

void XmlWriter::end(std::string_view name) {
  indent_ = indent_ >= 2 ? indent_ - 2 : 0;
  line();
  out_ += "</";
  out_ += name;
  out_ += '>';
  line_break_ = true;
}

void XmlWriter::empty(std::string_view name, const Attributes& attributes) {
  line();
  tag_body(name, attributes);
  out_ += "/>";
  line_break_ = true;
}

void XmlWriter::text(std::string_view raw) {
  out_ += escape_xml_text(raw);
  line_break_ = false;
}

void XmlWriter::cdata(std::string_view content) {
  out_ += "<![CDATA[";
  out_ += content;
  out_ += "]]>";
  line_break_ = false;
}

void XmlWriter::comment(std::string_view content) {
  line();
  out_ += "<!--";
  out_ += content;
  out_ += "-->";
  line_break_ = true;
}

void XmlWriter::processing_instruction(std::string_view content) {
  line();
  out_ += "<?";
  out_ += content;
  out_ += "?>";
  line_break_ = true;
}

void XmlWriter::doctype(std::string_view content) {
  line();
  out_ += "<!DOCTYPE ";
  out_ += content;
  out_ += '>';
  line_break_ = true;
}

void XmlWriter::entity_reference(std::string_view name) {
  line();
  out_ += '&';
  out_ += name;
  out_ += ';';
  line_break_ = true;
}

bool is_xml_name(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size();) {
    const Utf8Char ch = utf8_decode_strict(name, i);
    if (!ch.valid) return false;
    const char32_t c = ch.cp;
    const bool start = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0xC0;
    const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 0xB7;
    if (!(start || (i > 0 && other))) return false;
    i += ch.len;
  }
  return true;
}

}  // namespace sorbel
