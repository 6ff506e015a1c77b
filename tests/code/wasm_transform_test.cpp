// The WebAssembly step: modules written in the text format (and one in binary form), the byte
// contract of a call, instance reuse, every failure text, cancelling a running call, and the
// step around it against a real run database.

#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/code/wasm_transform.h"
#include "tests/code/code_test_support.h"

namespace sorbel {
namespace {

using testing_support::as_json;
using testing_support::CodeStepDb;
using testing_support::json_rows;

// A module with one page of memory whose `transform` returns what `body` leaves as an i64.
std::string module_with(const std::string& body, const std::string& extra = "") {
  // `extra` goes between the memory and the function, which gives tests a place for globals and
  // data segments. The body reads the input's pointer as $p and its length as $n, and has to leave
  // exactly one i64 on the stack or the module does not validate.
  return "(module (memory (export \"memory\") 1) " + extra +
         " (func (export \"transform\") (param $p i32) (param $n i32) (result i64) " + body + "))";
}

// Returns its input as it is: (ptr << 32) | len.
const std::string kEcho = module_with(
    "(i64.or (i64.shl (i64.extend_i32_u (local.get $p)) (i64.const 32)) (i64.extend_i32_u (local.get $n)))");

// Writes the call count, kept in a global, as one digit at offset 0.
const std::string kCounter = module_with(
    "(global.set $calls (i32.add (global.get $calls) (i32.const 1)))"
    "(i32.store8 (i32.const 0) (i32.add (i32.const 48) (global.get $calls)))"
    "(i64.const 1)",
    "(global $calls (mut i32) (i32.const 0))");

// Sets only the names and the module, so the column names, the function name and the reuse flag
// stay at the spec's defaults. The tests rely on those defaults being `text`, `result` and
// `transform`. The node id "out" matters twice: it appears in the memory-limit error and is the
// table the step test reads back.
WasmStepSpec spec_for(const std::string& module) {
  WasmStepSpec spec;
  spec.node_id = "out";
  spec.upstream = "src";
  spec.module = module;
  return spec;
}

// Passes a null cancel flag, so it suits only modules that end by themselves. The endless ones
// call wasm_transform_rows directly with a flag.
Result<std::vector<JsonValue>> run_module(const WasmStepSpec& spec, const std::string& rows_json) {
  return wasm_transform_rows(spec, json_rows(Json::parse(rows_json)), nullptr);
}

// Each case runs one row through a module and compares the `result` column. The i64 a call returns
// is read as pointer in the upper 32 bits and length in the lower 32.
TEST(WasmTransform, CallsMoveBytesAsTheContractSays) {
  struct Case {
    const char* name;
    std::string module;
    std::string input;
    std::string expected;
  };
  // The constants decode by that split. 0xFFFF00000001 is pointer 65535 and length 1, the last
  // byte of a 65536-byte page, still zero. 0x1000000000000 is pointer 65536 and length 0, allowed
  // because nothing is read. 0x7D000000002 is pointer 2000, length 2. 0x1117000000001 is pointer
  // 70000, length 1, which lies in the second page, so the bounds check must use the memory size
  // after the call. 64512 is 65536 - 1024, the room left when the input starts at offset 1024.
  const Case cases[] = {
      {"echo", kEcho, "héllo ✓", "héllo ✓"},
      {"result 0 is the empty text", module_with("(i64.const 0)"), "abc", ""},
      {"output may end at the memory's end", module_with("(i64.const 0xFFFF00000001)"), "", std::string(1, '\0')},
      {"empty output at the memory's end", module_with("(i64.const 0x1000000000000)"), "", ""},
      {"input fills the page exactly", kEcho, std::string(64512, 'a'), std::string(64512, 'a')},
      {"output from a data segment", module_with("(i64.const 0x7D000000002)", "(data (i32.const 2000) \"ok\")"), "x",
       "ok"},
      {"memory grown by the call", module_with("(drop (memory.grow (i32.const 1)))"
                                               "(i32.store8 (i32.const 70000) (i32.const 90)) (i64.const 0x1117000000001)"),
       "", "Z"},
  };
  // The row is built as a JSON object instead of being pasted into JSON text, so an input of any
  // length needs no escaping.
  for (const Case& c : cases) {
    Json row = Json::object();
    row["text"] = c.input;
    auto out = wasm_transform_rows(spec_for(c.module), json_rows(Json::array({row})), nullptr);
    ASSERT_TRUE(out) << c.name << ": " << out.error().message();
    EXPECT_EQ((*out)[0].get()["result"], c.expected) << c.name;
  }
}

// The cases follow a call through its stages: parsing, instantiating, finding the exports, placing
// the input, running, and reading the output. Several modules lack what a later stage needs, so
// they also pin the order. The one with an import exports no `transform`, yet the import is what
// gets reported.
TEST(WasmTransform, FailuresCarryTheirTexts) {
  struct Case {
    const char* name;
    std::string module;
    std::string function;
    std::string input;
    std::string expected;
    // Set where `expected` is only the beginning of the message, as for parse errors, whose
    // remainder is the parser's own wording.
    bool prefix;
  };
  // The numbers sit just past each bound. An input of 64513 bytes placed at 1024 would end at
  // 65537, one past the page. A result of -1 has all bits set, so both halves print as 4294967295,
  // which shows they are taken as unsigned. 0x1000000000001 is pointer 65536 with length 1, where
  // length 0 would still have passed. The data segment's \ff is the single byte 0xFF, which can't
  // occur in UTF-8.
  const Case cases[] = {
      {"not a module", "\x01\x02garbage", "transform", "", "wasm: parse module: ", true},
      {"text that does not validate", "(module (func (result i32) (i64.const 1)))", "transform", "",
       "wasm: parse module: ", true},
      {"an import", "(module (import \"wasi\" \"fd_write\" (func (param i32))) (memory (export \"memory\") 1))",
       "transform", "", "wasm: instantiate: unknown import \"wasi\".\"fd_write\"", true},
      {"a start function that traps",
       "(module (memory (export \"memory\") 1) (func $s unreachable) (start $s))", "transform", "",
       "wasm: instantiate: unreachable executed", false},
      {"memory under another name",
       "(module (memory (export \"mem\") 1) (func (export \"transform\") (param i32 i32) (result i64) (i64.const 0)))",
       "transform", "", "wasm: module has no exported `memory`", false},
      {"no memory at all",
       "(module (func (export \"transform\") (param i32 i32) (result i64) (i64.const 0)))", "transform", "",
       "wasm: module has no exported `memory`", false},
      {"wrong result type",
       "(module (memory (export \"memory\") 1) (func (export \"transform\") (param i32 i32) (result i32) (i32.const 0)))",
       "transform", "", "wasm: export `transform(i32, i32) -> i64` not found: type mismatch: the export is (i32, i32) -> (i32)",
       false},
      {"no such export", kEcho, "nope", "", "wasm: export `nope(i32, i32) -> i64` not found: no export of that name", false},
      {"input one byte too long", kEcho, "transform", std::string(64513, 'a'), "wasm: input doesn't fit in memory",
       false},
      {"trap in the call", module_with("unreachable"), "transform", "", "wasm: call: unreachable executed", false},
      {"negative result", module_with("(i64.const -1)"), "transform", "",
       "wasm: out (ptr=4294967295, len=4294967295) out of memory bounds (mem_size=65536)", false},
      {"one byte past the end", module_with("(i64.const 0x1000000000001)"), "transform", "",
       "wasm: out (ptr=65536, len=1) out of memory bounds (mem_size=65536)", false},
      {"output not UTF-8", module_with("(i64.const 0x7D000000001)", "(data (i32.const 2000) \"\\ff\")"), "transform", "",
       "wasm: output not utf-8: invalid utf-8 sequence at byte 0", false},
  };
  for (const Case& c : cases) {
    WasmStepSpec spec = spec_for(c.module);
    // Replaces the default name, since the "no such export" case needs a sound module that is
    // asked for a function it lacks.
    spec.function = c.function;
    Json row = Json::object();
    row["text"] = c.input;
    auto out = wasm_transform_rows(spec, json_rows(Json::array({row})), nullptr);
    testing_support::expect_query_error(out, c.expected, c.prefix, c.name);
  }
}

TEST(WasmTransform, RowsTakeTheirColumnsAsTheSettingsSay) {
  // The echo module makes the output column show exactly what text the module was given, so an
  // empty result means an empty input.
  WasmStepSpec spec = spec_for(kEcho);
  spec.input_column = "body";
  spec.output_column = "a";
  // A number feeds the module nothing; an existing output column keeps its place.
  auto out = run_module(spec, R"([{"a":1,"body":"x","z":true},{"a":2,"body":5},{"a":3}])");
  ASSERT_TRUE(out) << out.error().message();
  // Comparing the dumped text checks key order as well as values: `a` is overwritten in first
  // place rather than moved to the end. The second row holds a number and the third has no `body`
  // at all, and both give "" instead of an error.
  EXPECT_EQ(as_json(*out).dump(), R"([{"a":"x","body":"x","z":true},{"a":"","body":5},{"a":""}])");
}

// The counter module keeps its state in a global, which makes the lifetime of an instance visible.
// A new instance starts again at 0, so every row gives "1" (48 + 1 is the character '1'), while a
// shared one counts 1, 2, 3 in row order.
TEST(WasmTransform, AFreshInstancePerRowUnlessReused) {
  const char* rows = R"([{"text":"a"},{"text":"b"},{"text":"c"}])";
  WasmStepSpec spec = spec_for(kCounter);
  auto fresh = run_module(spec, rows);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(as_json(*fresh).dump(), R"([{"text":"a","result":"1"},{"text":"b","result":"1"},{"text":"c","result":"1"}])");
  spec.reuse_instance = true;
  auto reused = run_module(spec, rows);
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_EQ(as_json(*reused).dump(), R"([{"text":"a","result":"1"},{"text":"b","result":"2"},{"text":"c","result":"3"}])");

  // A reused instance keeps the longer input's tail after a shorter one.
  WasmStepSpec tail = spec_for(module_with("(i64.const 0x40000000005)"));
  tail.reuse_instance = true;
  // 0x40000000005 is pointer 1024 and length 5, so the module returns five bytes from where the
  // input is placed, however short the input was. The first row leaves "abcde" there; the second
  // overwrites only the first two bytes, giving "XYcde". Modules run with reuse must go by the
  // length they are passed.
  auto kept = run_module(tail, R"([{"text":"abcde"},{"text":"XY"}])");
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ((*kept)[1].get()["result"], "XYcde");
}

TEST(WasmTransform, TheBinaryFormWorksLikeTheText) {
  // Used here for its scratch directory alone; no SQL runs in this test.
  CodeStepDb db;
  const auto wat = db.dir / "echo.wat";
  const auto wasm = db.dir / "echo.wasm";
  testing_support::write_file(wat, kEcho);
  // Needs wat2wasm on the PATH. A nonzero exit status stops the test and prints the command.
  const std::string command = "wat2wasm " + wat.string() + " -o " + wasm.string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::string binary = testing_support::read_file(wasm);
  // The length 4 is needed because the binary magic begins with a NUL byte; without it the string
  // would be built empty, and starts_with would accept any file.
  ASSERT_TRUE(binary.starts_with(std::string("\0asm", 4)));
  auto out = run_module(spec_for(binary), R"([{"text":"same"}])");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ((*out)[0].get()["result"], "same");
}

// The memory an instance may have is held to kMemoryPageLimit (4096 pages): a module cannot
// start larger, and a growth past it fails naming the node and the limit, whether the module
// declared no maximum or a larger one, in the text form and the binary one, in a call or in the
// start function. A growth the module's own maximum refuses still gives it -1, as it always did.
TEST(WasmTransform, MemoryIsHeldToItsLimit) {
  // The limit in bytes is 4096 pages of 64 KiB, which is 256 MiB. The node name comes from
  // spec_for.
  const std::string grown_past =
      "wasm: node 'out': the module's memory would grow past its limit of 4096 pages (256 MiB)";
  // Grows by `pages` and returns "N" when memory.grow gave -1, else "Y".
  auto grower = [](const std::string& memory, const std::string& pages) {
    // `memory` is the limits text of the declaration, either "min" or "min max", in pages.
    // `select` yields its first operand when the condition is nonzero, so 78 ('N') is stored when
    // memory.grow answered -1 and 89 ('Y') otherwise.
    return "(module (memory (export \"memory\") " + memory + ")"
           " (func (export \"transform\") (param i32 i32) (result i64)"
           "  (i32.store8 (i32.const 0) (select (i32.const 78) (i32.const 89)"
           "   (i32.eq (memory.grow (i32.const " + pages + ")) (i32.const -1))))"
           "  (i64.const 1)))";
  };
  struct Case {
    const char* name;
    std::string module;
    std::string result;  // the output byte, or the error text after "error: "
  };
  // Growth counts from the starting size: 1 + 15 is fine, while 1 + 5000 passes 4096 although the
  // declared maximum is 40000. With "1 2", growing by 5 breaks the module's own maximum first, so
  // the module sees -1 and the call succeeds with "N". The stepwise module gets to 4001 pages
  // after eight growths, and the ninth would make 4501. Its loop ends normally on -1, so only a
  // host-side failure can produce the expected error. Starting sizes have texts of their own,
  // which do not name the node.
  const Case cases[] = {
      {"grows within the limit", grower("1", "15"), "Y"},
      {"grows past the limit without a maximum", grower("1", "60000"), "error: " + grown_past},
      {"grows past the limit step by step", "(module (memory (export \"memory\") 1)"
       " (func (export \"transform\") (param i32 i32) (result i64)"
       "  (loop $l (br_if $l (i32.ne (memory.grow (i32.const 500)) (i32.const -1)))) (i64.const 0)))",
       "error: " + grown_past},
      {"grows past the limit below a larger maximum", grower("1 40000", "5000"), "error: " + grown_past},
      {"the module's own maximum still answers -1", grower("1 2", "5"), "N"},
      {"starts past the limit", grower("4097", "0"),
       "error: wasm: the module's memory starts at 4097 pages, over the limit of 4096 pages (256 MiB)"},
      {"a table that starts past its limit",
       "(module (memory (export \"memory\") 1) (table 1048577 funcref)"
       " (func (export \"transform\") (param i32 i32) (result i64) (i64.const 0)))",
       "error: wasm: the module's table starts at 1048577 elements, over the limit of 1048576"},
      {"a start function that grows past the limit",
       "(module (memory (export \"memory\") 1) (func $s (drop (memory.grow (i32.const 60000)))) (start $s)"
       " (func (export \"transform\") (param i32 i32) (result i64) (i64.const 0)))",
       "error: " + grown_past},
  };
  for (const Case& c : cases) {
    auto out = run_module(spec_for(c.module), R"([{"text":""}])");
    if (c.result.starts_with("error: ")) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind(), ErrorKind::Query) << c.name;
      // substr(7) drops the "error: " marker, which only tells this table's two outcomes apart.
      EXPECT_EQ(out.error().message(), c.result.substr(7)) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name << ": " << out.error().message();
      EXPECT_EQ((*out)[0].get()["result"], c.result) << c.name;
    }
  }

  // The binary form takes the same way: a module that grows past the limit fails alike.
  CodeStepDb db;
  testing_support::write_file(db.dir / "grow.wat", grower("1", "60000"));
  const std::string command =
      "wat2wasm " + (db.dir / "grow.wat").string() + " -o " + (db.dir / "grow.wasm").string();
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto binary = run_module(spec_for(testing_support::read_file(db.dir / "grow.wasm")), R"([{"text":""}])");
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message(), grown_past);
}

TEST(WasmTransform, ACancelStopsAnEndlessCallPromptly) {
  std::atomic<bool> cancel = false;
  auto [out, late] = testing_support::run_cancelled_after(cancel, std::chrono::milliseconds(100), [&] {
    // The branch jumps back to the start of the loop forever. The constant after it is never
    // reached, but the function must still end with an i64 for the module to validate.
    return wasm_transform_rows(spec_for(module_with("(loop $l (br $l)) (i64.const 0)")),
                               json_rows(Json::parse(R"([{"text":"x"}])")), &cancel);
  });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ErrorKind::Cancelled) << out.error().message();
  EXPECT_LT(late.count(), 2000);  // an endless call: any stop at all shows the cancel reached it

  // A start function that never ends is stopped the same way.
  auto [start, start_late] = testing_support::run_cancelled_after(cancel, std::chrono::milliseconds(50), [&] {
    // Start functions run while the module is being instantiated, before `transform` is called, so
    // the cancel flag has to be in force by then and not just around the call.
    return wasm_transform_rows(
        spec_for("(module (memory (export \"memory\") 1) (func $s (loop $l (br $l))) (start $s)"
                 " (func (export \"transform\") (param i32 i32) (result i64) (i64.const 0)))"),
        json_rows(Json::parse(R"([{"text":"x"}])")), &cancel);
  });
  ASSERT_FALSE(start);
  EXPECT_LT(start_late.count(), 2000);
  EXPECT_EQ(start.error().kind(), ErrorKind::Cancelled);
}

TEST(WasmTransformStep, LandsRowsAndKeepsEmptyInputsToTheirColumns) {
  CodeStepDb db;
  db.sql("CREATE TABLE src AS SELECT * FROM (VALUES (1, 'a'), (2, 'bc')) t(id, text);"
         "CREATE TABLE empty_src (id INTEGER, text VARCHAR);");
  // The output table takes its name from the node id and holds the upstream columns followed by
  // the result column. ORDER BY in the check keeps it independent of the order in which rows land.
  auto summary = run_wasm_transform(db.ctx, db.database, spec_for(kEcho));
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(*summary, "wasm (transform): processed 2 row(s) into out");
  EXPECT_EQ(db.rows("SELECT * FROM out ORDER BY id").dump(),
            R"([{"id":1,"text":"a","result":"a"},{"id":2,"text":"bc","result":"bc"}])");

  // The text could never parse, so success here shows that with no upstream rows the module is not
  // even looked at. The table is still created, with the upstream columns only and no `result`.
  WasmStepSpec empty = spec_for("not a module at all");
  empty.upstream = "empty_src";
  empty.node_id = "out2";
  auto none = run_wasm_transform(db.ctx, db.database, empty);
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, "wasm: 0 upstream rows -> out2");
  EXPECT_EQ(db.rows("SELECT column_name FROM (DESCRIBE out2)").dump(), R"([{"column_name":"id"},{"column_name":"text"}])");

  // The flag stays set on the shared context, so this check has to come last in the test.
  db.ctx.cancel->store(true);
  auto cancelled = run_wasm_transform(db.ctx, db.database, spec_for(kEcho));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind(), ErrorKind::Cancelled);
}

}  // namespace
}  // namespace sorbel
