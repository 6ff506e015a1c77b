// sorbel-pdf-reader: reads one PDF for the PDF source, in a process of its own, so that a PDF
// that crashes the parser or the text extractor fails one document and never the run, and so
// that the runner itself never loads the PDF libraries.
//
//   sorbel-pdf-reader <file>
//
// Prints two lines of JSON on standard output, each as soon as it is known:
//   {"pages": N, "metadata": {"title": ..., ...}, "boxes": [[w, h] | null, ...],
//    "damaged": [{"page": n, "reason": "..."}, ...]}                             (qpdf)
//   {"texts": ["page 1 text", ...], "damaged": [...]}                            (poppler)
// or, in place of a line, {"error": "open" | "extract", "message": "..."}. A line that never
// comes (the process died) tells the caller the document could not be parsed. "damaged" lists
// the pages (numbered from 1) that could not be read whole: a page object that is missing or no
// dictionary, a content stream that is missing, of the wrong type or cannot be decoded, a page
// the text extractor cannot load, or one whose extraction reported errors and gave no text, and
// the pages that one library finds and the other does not. Both libraries repair what they can
// without a word, so these checks are what keeps a damaged page from reading as a blank one.
//
// Uses no engine header: it is built on its own against qpdf and poppler-cpp.

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/Pl_Discard.hh>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <nlohmann/json.hpp>

#include <algorithm>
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

// The messages the text extractor reports while one page is read.
void keep_poppler_message(const std::string& message, void* closure) {
  auto* messages = static_cast<std::vector<std::string>*>(closure);
  if (messages->size() < 16) messages->push_back(message);
}

Json damaged_page(std::size_t page, std::string reason) {
  // poppler writes a line break inside its message as "<0a>".
  for (std::size_t at; (at = reason.find("<0a>")) != std::string::npos;) reason.replace(at, 4, " ");
  while (!reason.empty() && reason.back() == ' ') reason.pop_back();
  // A damaged file can make a library's message long; the first of it says what was wrong.
  if (reason.size() > 300) reason.resize(300);
  return Json{{"page", page}, {"reason", std::move(reason)}};
}

// Why qpdf cannot read the page whole, or empty. A page without /Contents is a blank page; one
// whose /Contents names nothing, or something that is no stream, lost its content.
std::string qpdf_page_damage(QPDF& pdf, QPDFPageObjectHelper& page) {
  QPDFObjectHandle dict = page.getObjectHandle();
  if (!dict.isDictionary()) return "the page object is missing or is not a dictionary";
  // qpdf reads a /Contents that names a missing object as no /Contents; the text extractor's
  // check below finds that page.
  if (dict.hasKey("/Contents")) {
    QPDFObjectHandle contents = dict.getKey("/Contents");
    bool streams = contents.isStream();
    if (contents.isArray()) {
      streams = true;
      for (int i = 0; i < contents.getArrayNItems(); ++i)
        if (!contents.getArrayItem(i).isStream()) streams = false;
    }
    if (!streams) return "its content is not a stream";
    try {
      Pl_Discard discard;
      page.pipeContents(&discard);
    } catch (const std::exception& e) {
      std::vector<QPDFExc> warnings = pdf.getWarnings();
      return warnings.empty() ? std::string(e.what()) : std::string(warnings.front().what());
    }
  }
  (void)pdf.getWarnings();  // a recovered stream length and the like: the content was read
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sorbel-pdf-reader <file>\n");
    return 2;
  }
  const std::string path = argv[1];
  std::size_t page_count = 0;

  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processFile(path.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
    (void)pdf.getWarnings();
    Json boxes = Json::array();
    Json damaged = Json::array();
    for (std::size_t i = 0; i < pages.size(); ++i) {
      boxes.push_back(media_box(pages[i].getObjectHandle()));
      if (std::string why = qpdf_page_damage(pdf, pages[i]); !why.empty()) damaged.push_back(damaged_page(i + 1, why));
    }
    Json metadata = info_metadata(pdf);
    metadata["page_count"] = pages.size();
    page_count = pages.size();
    print_line(Json{{"pages", pages.size()}, {"metadata", std::move(metadata)}, {"boxes", std::move(boxes)},
                    {"damaged", std::move(damaged)}});
  } catch (const std::exception& e) {
    print_line(Json{{"error", "open"}, {"message", e.what()}});
    return 0;
  }

  std::vector<std::string> messages;
  poppler::set_debug_error_function(keep_poppler_message, &messages);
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
  Json damaged = Json::array();
  const int count = doc->pages();
  // Listed first, so that it is what a page also missing below is reported with.
  if (static_cast<std::size_t>(count) != page_count)
    damaged.push_back(damaged_page(std::min(static_cast<std::size_t>(count), page_count) + 1,
                                   "the page tree holds " + std::to_string(page_count) +
                                       " page(s) but the text extractor finds " + std::to_string(count)));
  for (int i = 0; i < count; ++i) {
    const std::size_t number = static_cast<std::size_t>(i) + 1;
    messages.clear();
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) {
      // The extractor skips a page-tree entry it cannot use, so the pages after it move up one.
      damaged.push_back(damaged_page(number, messages.empty() ? std::string("the text extractor could not load the page")
                                                              : "the text extractor could not load the page: " + messages.front()));
      texts.push_back("");
      continue;
    }
    poppler::byte_array bytes = page->text().to_utf8();
    std::string text(bytes.begin(), bytes.end());
    // The extractor ends each page with a form feed, its page separator, not page content.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    // Errors that left the page without any text took its content; errors beside text that was
    // read are the extractor's repairs.
    if (!messages.empty() && text.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
      damaged.push_back(damaged_page(number, messages.front()));
    texts.push_back(std::move(text));
  }
  print_line(Json{{"texts", std::move(texts)}, {"damaged", std::move(damaged)}});
  return 0;
}
