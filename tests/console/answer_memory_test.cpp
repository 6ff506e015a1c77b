// What an answer built from a workspace file takes of the answer budget covers what building it
// takes of memory: the heap a pipeline document's answer and an editor file read hold at their
// peak, on the thread that builds them, stays within the share taken for them, for the shapes
// that cost most per byte (small values, deep nesting, texts holding documents, numbers written
// out in full), read whole and masked.
//
// The heap is counted by this program's own operator new and delete, which count the blocks of
// the thread that asked for the count and nothing else.

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "console/editor/file_api.h"
#include "console/server/answer_budget.h"
#include "console/views/pipelines.h"
#include "tests/console/console_workspace_support.h"

namespace {

thread_local bool t_counting = false;
thread_local std::int64_t t_in_use = 0;
thread_local std::int64_t t_peak = 0;

void* counted_alloc(std::size_t size, std::size_t align) {
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  if (t_counting) {
    t_in_use += static_cast<std::int64_t>(malloc_usable_size(p));
    if (t_in_use > t_peak) t_peak = t_in_use;
  }
  return p;
}

void counted_free(void* p) noexcept {
  if (p == nullptr) return;
  if (t_counting) t_in_use -= static_cast<std::int64_t>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) { return counted_alloc(size, static_cast<std::size_t>(align)); }
void* operator new[](std::size_t size, std::align_val_t align) {
  return counted_alloc(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace sorbel {
namespace {

using testing_support::ConsoleWorkspace;
using testing_support::console_get;

// The most heap `build` held at once beyond what was in use when it began, on this thread. The
// answer is the document, or a refusal by what the document would take (a deeply nested one,
// masked, is written indented at its depth on every line).
template <class Build>
std::int64_t heap_peak_of(Build&& build) {
  t_in_use = 0;
  t_peak = 0;
  t_counting = true;
  {
    auto answer = build();
    if (answer.status != "200 OK") {
      EXPECT_EQ(answer.status, "413 Payload Too Large") << answer.body.substr(0, 300);
      EXPECT_NE(answer.body.find("would take"), std::string::npos) << answer.body;
    }
  }
  t_counting = false;
  return t_peak;
}

struct CostlyShape {
  const char* name;
  std::string member;  // a JSON value, about a megabyte of it
};
void PrintTo(const CostlyShape& shape, std::ostream* out) { *out << shape.name; }

std::vector<CostlyShape> costly_shapes() {
  const auto repeat = [](std::string_view open, std::string_view item, std::string_view close) {
    std::string text(open);
    while (text.size() < (1u << 20)) {
      text += item;
      text += ',';
    }
    text += item;
    text += close;
    return text;
  };
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "[";
  nested += repeat("", "0", "");
  for (int i = 0; i < 100; ++i) nested += "]";
  return {
      {"small_numbers", repeat("[", "0", "]")},
      {"numbers_written_out_in_full", repeat("[", "1e15", "]")},
      {"empty_containers", repeat("[", "{}", "]")},
      {"short_members", repeat("{", R"("a":0)", "}")},
      {"secret_members", repeat("[", R"({"password":""})", "]")},
      {"texts_holding_documents", repeat("[", R"("[0,0,0,0,0,0,0,0,0,0]")", "]")},
      {"credentials_in_texts", repeat("[", R"("postgres://u:p@h/d")", "]")},
      {"deep_nesting", nested},
      {"one_long_text", "\"" + std::string(1u << 20, 'x') + "\""},
  };
}

class AnswerMemory : public testing::TestWithParam<CostlyShape> {};

TEST_P(AnswerMemory, APipelineDocumentTakesWhatItsAnswerHolds) {
  for (ConsoleRole role : {ConsoleRole::Admin, ConsoleRole::Viewer}) {
    SCOPED_TRACE(std::string(console_role_name(role)));
    ConsoleWorkspace ws;
    ws.put("p.json", R"({"nodes": [], "x": )" + GetParam().member + "}");
    const ConsoleIdentity caller{"u", role};
    const std::int64_t peak = heap_peak_of(
        [&] { return pipeline_document_view(console_get("/api/pipeline", {{"file", "p.json"}}), ws.state(), caller); });
    EXPECT_LE(peak, static_cast<std::int64_t>(ws.state().answer_budget.highest()))
        << "file of " << GetParam().member.size() << " bytes";
    EXPECT_EQ(ws.state().answer_budget.used(), 0u);
  }
}

TEST_P(AnswerMemory, AnEditorFileReadTakesWhatItsAnswerHolds) {
  for (ConsoleRole role : {ConsoleRole::Admin, ConsoleRole::Operator}) {
    SCOPED_TRACE(std::string(console_role_name(role)));
    ConsoleWorkspace ws;
    ws.put("data.json", R"({"x": )" + GetParam().member + "}");
    RequestBodyBudget answers(kAnswerBudgetBytes);
    const std::string body = R"({"path":"data.json"})";
    const std::int64_t peak = heap_peak_of([&] { return web_file_api(ws.root(), "read", body, role, answers); });
    EXPECT_LE(peak, static_cast<std::int64_t>(answers.highest())) << "file of " << GetParam().member.size() << " bytes";
    EXPECT_EQ(answers.used(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, AnswerMemory, testing::ValuesIn(costly_shapes()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorbel
