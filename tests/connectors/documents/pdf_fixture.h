#pragma once
// PDF files written byte by byte for the tests: numbered objects, a cross-reference table and a
// trailer, so that each test shows exactly the structure it is about (inherited boxes, Info
// strings, pages without text).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace sorbel::pdf_fixture {

// Object i + 1 is bodies[i]; the catalog must be object 1. `info` names the Info object.
inline std::string pdf_from_objects(const std::vector<std::string>& bodies, std::optional<int> info = std::nullopt) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(bodies.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t off : offsets) {
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(bodies.size() + 1) + " /Root 1 0 R";
  if (info) out += " /Info " + std::to_string(*info) + " 0 R";
  out += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

inline std::string content_stream(const std::string& text) {
  std::string ops = text.empty() ? std::string() : "BT /F1 12 Tf 72 720 Td (" + text + ") Tj ET";
  return "<< /Length " + std::to_string(ops.size()) + " >>\nstream\n" + ops + "\nendstream";
}

// A document of one page per text, all under one Pages node with a Letter MediaBox, and an
// optional Info dictionary (its body, e.g. "<< /Title (T) >>").
inline std::string text_pdf(const std::vector<std::string>& texts, const std::string& info_dict = "") {
  std::vector<std::string> bodies{"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const std::string& text : texts) {
    const int page = static_cast<int>(bodies.size()) + 1;
    kids += std::to_string(page) + " 0 R ";
    bodies.push_back("<< /Type /Page /Parent 2 0 R /Contents " + std::to_string(page + 1) +
                     " 0 R /Resources << /Font << /F1 3 0 R >> >> >>");
    bodies.push_back(content_stream(text));
  }
  bodies[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(texts.size()) + " /MediaBox [0 0 612 792] >>";
  std::optional<int> info;
  if (!info_dict.empty()) {
    bodies.push_back(info_dict);
    info = static_cast<int>(bodies.size());
  }
  return pdf_from_objects(bodies, info);
}

}  // namespace sorbel::pdf_fixture
