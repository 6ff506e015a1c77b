// sorbel-pdf-reader: reads one PDF for the PDF source, in a process of its own, so that a PDF
// that crashes the parser or the text extractor fails one document and never the run, and so
// that the runner itself never loads the PDF libraries.
//
//   sorbel-pdf-reader <file>
//
// Prints two lines of JSON on standard output, each as soon as it is known:
//   {"pages": N, "metadata": {"title": ..., ...}, "boxes": [[w, h] | null, ...]}   (qpdf)
//   {"texts": ["page 1 text", ...]}                                              (poppler)
// or, in place of a line, {"error": "open" | "extract", "message": "..."}. A line that never
// comes (the process died) tells the caller the document could not be parsed.
//
// Uses no engine header: it is built on its own against qpdf and poppler-cpp.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// The first 16 dictionaries from the page up its Parent chain; null without a usable box.
Json media_box(QPDFObjectHandle dict) {
  for (int examined = 0; examined < 16; ++examined) {
    if (!dict.isDictionary()) break;
    QPDFObjectHandle box = dict.getKey("/MediaBox");
    if (box.isArray() && box.getArrayNItems() == 4) {
      double v[4];
      bool numbers = true;
      for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = box.getArrayItem(i);
        if (!item.isNumber()) {
          numbers = false;
          break;
        }
        v[i] = item.getNumericValue();
      }
      if (numbers) return Json::array({std::fabs(v[2] - v[0]), std::fabs(v[3] - v[1])});
    }
    QPDFObjectHandle parent = dict.getKey("/Parent");
    if (!parent.isIndirect()) break;
    dict = parent;
  }
  return Json(nullptr);
}

// The Info dictionary's strings, decoded as PDF text strings (UTF-16BE with a byte-order mark,
// else PDFDocEncoding) into UTF-8.
Json info_metadata(QPDF& pdf) {
  Json metadata = Json::object();
  QPDFObjectHandle info = pdf.getTrailer().getKey("/Info");
  if (!info.isIndirect() || !info.isDictionary()) return metadata;
  const std::pair<const char*, const char*> entries[] = {
      {"/Title", "title"}, {"/Author", "author"}, {"/Creator", "creator"},
      {"/Producer", "producer"}, {"/CreationDate", "created"}};
  for (const auto& [key, name] : entries) {
    QPDFObjectHandle value = info.getKey(key);
    if (value.isString()) metadata[name] = value.getUTF8Value();
  }
  return metadata;
}

void print_line(const Json& line) {
  // Invalid UTF-8 (it should not occur) is replaced rather than failing the dump.
  std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void drop_poppler_message(const std::string&, void*) {}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sorbel-pdf-reader <file>\n");
    return 2;
  }
  const std::string path = argv[1];

  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    Json boxes = Json::array();
    for (QPDFPageObjectHelper& page : pages) boxes.push_back(media_box(page.getObjectHandle()));
    Json metadata = info_metadata(pdf);
    metadata["page_count"] = pages.size();
    print_line(Json{{"pages", pages.size()}, {"metadata", std::move(metadata)}, {"boxes", std::move(boxes)}});
  } catch (const std::exception& e) {
    print_line(Json{{"error", "open"}, {"message", e.what()}});
    return 0;
  }

  poppler::set_debug_error_function(drop_poppler_message, nullptr);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) {
    print_line(Json{{"error", "extract"}, {"message", "the text extractor could not load the document"}});
    return 0;
  }
  if (doc->is_locked()) {
    print_line(Json{{"error", "extract"}, {"message", "the document is encrypted and needs a password"}});
    return 0;
  }
  Json texts = Json::array();
  const int count = doc->pages();
  for (int i = 0; i < count; ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      texts.push_back("");
      continue;
    }
    poppler::byte_array bytes = page->text().to_utf8();
    std::string text(bytes.begin(), bytes.end());
    // The extractor ends each page with a form feed, its page separator, not page content.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    texts.push_back(std::move(text));
  }
  print_line(Json{{"texts", std::move(texts)}});
  return 0;
}
