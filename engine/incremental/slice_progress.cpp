/*
 * Turns a finished slice's event into a status line and writes it to standard error. Both printers
 * share the one writer and differ only in which formatter builds the text.
 */
#include "engine/incremental/slice_progress.h"

#include <cstdio>

#include <fmt/format.h>

#include "engine/incremental/column_padding_internal.h"
#include "engine/incremental/source_extract.h"

namespace sorbel {

namespace {

// One stdio call holds the stream's lock for the whole line.
void write_progress_line(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string slice_progress_line(const SliceEvent& report) {
  std::string status;
  // An error outranks reuse, so an event that carries both reads as FAILED.
  if (report.error) status = fmt::format("FAILED  {}", *report.error);
  else if (!report.reusedFrom) status = "ok";
  else status = fmt::format("already done by {}", *report.reusedFrom);
  return fmt::format("  {} {}\n", pad_right_bytes(report.key, 12), status);
}

void print_slice_progress(SliceEvent report) { write_progress_line(slice_progress_line(report)); }

void print_extract_progress(SliceEvent report) { write_progress_line(extract_progress_line(report)); }

}  // namespace sorbel
