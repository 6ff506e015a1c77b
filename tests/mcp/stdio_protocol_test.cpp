// The server's exact bytes on the wire: each case writes raw input to a real sorbel-mcp over a
// pipe, closes its input and compares everything it wrote and its exit code.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/mcp/mcp_server_process.h"

namespace sorbel::mcp_test {
namespace {

// Raw bytes go into a server process through run_mcp_server or run_mcp_server_fed, and its output,
// error stream and exit code come back in one result. Fixed exchanges sit in the table built by
// wire_cases, which gtest turns into one test per row; the plain tests below cover what a row
// can't express, such as replies compared with each other, generated input or another command
// line. Each run gets its own TempDir, so no state passes between runs. Replies are compared as
// text rather than parsed, so member order, number form and escaping are part of what is checked.
struct WireCase {
  // Becomes the last part of the gtest name, so it must be unique in the table and hold just
  // letters, digits and underscores.
  std::string name;
  // Sent as it stands: the row itself supplies its line breaks, or leaves the last one out on
  // purpose.
  std::string input;
  // Empty means the server must stay silent; the exit code and the error stream are still checked
  // for such a row.
  std::string expected_out;
};

// The line break is a separate ordinary literal because inside the raw string \n would be a
// backslash and an n.
const std::string kPingReply1 = R"({"jsonrpc":"2.0","id":1,"result":{}})" "\n";

// Builds one ping line whose JSON is exactly `levels` deep. It needs at least 2: with 1 there are
// no arrays, params is left without a value and the line is no longer valid JSON.
std::string nested_ping(int levels) {
  // The request object is the first level; the params arrays the rest.
  std::string arrays(static_cast<std::size_t>(levels - 1), '[');
  // As many closing brackets as opening ones, so the text is well formed and depth is the sole
  // reason to refuse it.
  arrays += std::string(static_cast<std::size_t>(levels - 1), ']');
  // The text before the arrays is 33 characters long. With 129 levels there are 128 opening
  // brackets, the last at column 33 + 128 = 161, which is the column the refusal in the table
  // names. Changing this prefix moves that column.
  return R"({"id":1,"method":"ping","params":)" + arrays + "}\n";
}

// Parse failures carry a null id, because no id was read from the line, while failures after
// parsing echo the request's id. Columns count from 1: in the two-value row the first object fills
// columns 1 to 8, the space is 9 and the second object starts at 10, where the error points. Lines
// without an id, with a null id, or holding something other than an object get no reply at all,
// not even an error.
std::vector<WireCase> wire_cases() {
  return {
      {"blank_lines_say_nothing", "\n   \t \n\r\n", ""},
      {"crlf_line", "{\"id\":1,\"method\":\"ping\"}\r\n", kPingReply1},
      {"unicode_space_around_the_value", "\xC2\xA0{\"id\":1,\"method\":\"ping\"}\xE2\x80\x83\n", kPingReply1},
      {"last_line_without_newline", "{\"id\":1,\"method\":\"ping\"}", kPingReply1},
      {"open_brace",
       "{\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})" "\n"},
      {"byte_order_mark_is_not_space",
       "\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: expected value at line 1 column 1"}})" "\n"},
      {"two_values_on_one_line",
       "{\"id\":1} {\"id\":2}\n",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: trailing characters at line 1 column 10"}})" "\n"},
      {"notifications_are_dropped",
       "{\"jsonrpc\":\"2.0\",\"method\":\"ping\"}\n{\"jsonrpc\":\"2.0\",\"id\":null,\"method\":\"ping\"}\n", ""},
      {"jsonrpc_member_not_required", "{\"id\":7,\"method\":\"ping\"}\n",
       R"({"jsonrpc":"2.0","id":7,"result":{}})" "\n"},
      {"ids_come_back_as_sent",
       "{\"id\":\"a-1\",\"method\":\"ping\"}\n{\"id\":1e2,\"method\":\"ping\"}\n{\"id\":1.0,\"method\":\"ping\"}\n"
       "{\"id\":{\"k\":[1,\"x\"]},\"method\":\"ping\"}\n{\"id\":[2],\"method\":\"ping\"}\n",
       R"({"jsonrpc":"2.0","id":"a-1","result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":100.0,"result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":1.0,"result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"result":{}})" "\n"
       R"({"jsonrpc":"2.0","id":[2],"result":{}})" "\n"},
      {"repeated_id_keeps_the_later", "{\"id\":1,\"method\":\"ping\",\"id\":2}\n",
       R"({"jsonrpc":"2.0","id":2,"result":{}})" "\n"},
      {"missing_or_non_string_method",
       "{\"id\":1}\n{\"id\":1,\"method\":5}\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: "}})" "\n"
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: "}})" "\n"},
      {"batches_and_bare_values_are_dropped", "[{\"id\":1,\"method\":\"ping\"}]\n42\n\"x\"\nnull\ntrue\n", ""},
      {"method_names_are_case_sensitive",
       "{\"id\":1,\"method\":\"Ping\"}\n{\"id\":2,\"method\":\"notifications/initialized\"}\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found: Ping"}})" "\n"
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: notifications/initialized"}})" "\n"},
      {"tool_call_errors",
       "{\"id\":1,\"method\":\"tools/call\"}\n"
       "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"arguments\":{}}}\n"
       "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":5}}\n"
       "{\"id\":4,\"method\":\"tools/call\",\"params\":[\"list_components\"]}\n"
       "{\"id\":5,\"method\":\"tools/call\",\"params\":{\"name\":\"\"}}\n"
       "{\"id\":6,\"method\":\"tools/call\",\"params\":{\"name\":\"List_Components\"}}\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing tool name"}})" "\n"
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"missing tool name"}})" "\n"
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"missing tool name"}})" "\n"
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"missing tool name"}})" "\n"
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"unknown tool: "}})" "\n"
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"unknown tool: List_Components"}})" "\n"},
      {"resource_errors",
       "{\"id\":1,\"method\":\"resources/read\"}\n"
       "{\"id\":2,\"method\":\"resources/read\",\"params\":{\"uri\":5}}\n"
       "{\"id\":3,\"method\":\"resources/read\",\"params\":{\"uri\":\"sorbel://catalog/\"}}\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing 'uri'"}})" "\n"
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"missing 'uri'"}})" "\n"
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown resource: sorbel://catalog/"}})" "\n"},
      {"prompt_errors",
       "{\"id\":1,\"method\":\"prompts/get\"}\n"
       "{\"id\":2,\"method\":\"prompts/get\",\"params\":{\"name\":5}}\n"
       "{\"id\":3,\"method\":\"prompts/get\",\"params\":{\"name\":\"Generate_Pipeline\"}}\n",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"missing prompt name"}})" "\n"
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"missing prompt name"}})" "\n"
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unknown prompt: Generate_Pipeline"}})" "\n"},
      {"nesting_of_128_levels_is_read", nested_ping(128), kPingReply1},
      {"nesting_of_129_levels_is_refused", nested_ping(129),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: recursion limit exceeded at line 1 column 161"}})" "\n"},
      {"not_utf8_ends_the_server",
       "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"\xFF\"}\n{\"id\":3,\"method\":\"ping\"}\n", kPingReply1},
      {"escapes_in_replies",
       "{\"id\":\"q\\\"\\\\\\u0001\\u007f/\\u00e9\",\"method\":\"ping\"}\n",
       "{\"jsonrpc\":\"2.0\",\"id\":\"q\\\"\\\\\\u0001\x7f/\xC3\xA9\",\"result\":{}}\n"},
  };
}

class McpWire : public testing::TestWithParam<WireCase> {};

// The error stream must be empty even in rows full of failures, since those are reported as
// replies on the output. The checks don't stop at the first mismatch, so one run shows the exit
// code, the error text and the bytes together.
TEST_P(McpWire, WritesExactlyTheseReplies) {
  e2e::TempDir dir;
  auto r = run_mcp_server(GetParam().input, dir.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, GetParam().expected_out);
}

// The prefix puts these under Cases/McpWire, apart from the plain McpWire tests below. The lambda
// names each test after its row instead of its index.
INSTANTIATE_TEST_SUITE_P(Cases, McpWire, testing::ValuesIn(wire_cases()),
                         [](const auto& info) { return info.param.name; });

// Reply lines of `out`, the trailing line break of each removed.
std::vector<std::string> reply_lines(const std::string& out) { return e2e::lines_of(out); }

// Tool arguments that are null or absent read as none; arguments that are not an object are
// refused by name rather than read as none (a prompt's arguments still are).
TEST(McpWire, ArgumentsOfTheWrongTypeAreRefusedOrReadAsNone) {
  e2e::TempDir dir;
  // Same id throughout, so equal behaviour gives equal bytes.
  std::string input;
  for (const char* arguments : {"{}", "null", "[1,2]", "\"kind=source\""})
    input += std::string(R"({"id":1,"method":"tools/call","params":{"name":"list_components","arguments":)") +
             arguments + "}}\n";
  input += R"({"id":1,"method":"tools/call","params":{"name":"list_components"}})" "\n";
  input += R"({"id":2,"method":"prompts/get","params":{"name":"generate_pipeline"}})" "\n";
  // A goal of the wrong type and, on the next line, arguments that are a bare string must both
  // give the same prompt as no arguments. The three share id 2 so that whole lines can be
  // compared.
  input += R"({"id":2,"method":"prompts/get","params":{"name":"generate_pipeline","arguments":{"goal":5}}})" "\n";
  input += R"({"id":2,"method":"prompts/get","params":{"name":"generate_pipeline","arguments":"goal"}})" "\n";
  auto r = run_mcp_server(input, dir.path());
  ASSERT_EQ(r.code, 0) << r.err;
  auto lines = reply_lines(r.out);
  // Stops the test here on a wrong count, because the indexing below would otherwise run past the
  // end.
  ASSERT_EQ(lines.size(), 8u) << r.out;
  EXPECT_EQ(lines[1], lines[0]);
  EXPECT_EQ(lines[4], lines[0]);
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":)")) << lines[0];
  // A refused argument is a normal result with isError set, not a JSON-RPC error like the unknown
  // tool names in the table.
  EXPECT_EQ(lines[2], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"arguments must be an object, got an array"}],"isError":true}})");
  EXPECT_EQ(lines[3], R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"arguments must be an object, got the text \"kind=source\""}],"isError":true}})");
  EXPECT_EQ(lines[6], lines[5]);
  EXPECT_EQ(lines[7], lines[5]);
  // In the raw string \n is two characters, as the escape appears on the wire. Nothing stands
  // between the colon and the first break because the goal is empty.
  EXPECT_NE(lines[5].find(R"("text":"Build a Sorbel pipeline that: \n\nFirst call)"), std::string::npos) << lines[5];
}

TEST(McpWire, AGoalWithLineBreaksStaysOnOneReplyLine) {
  e2e::TempDir dir;
  auto r = run_mcp_server(
      R"({"id":1,"method":"prompts/get","params":{"name":"generate_pipeline","arguments":{"goal":"a\nb\r\tc"}}})" "\n"
      R"({"id":2,"method":"ping"})" "\n",
      dir.path());
  auto lines = reply_lines(r.out);
  // An unescaped line break from the goal would split the first reply and raise this count above
  // 2.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_NE(lines[0].find(R"(that: a\nb\r\tc\n\nFirst)"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], R"({"jsonrpc":"2.0","id":2,"result":{}})");
}

TEST(McpWire, ALineOver64MiBIsRefusedAndTheNextRequestAnswered) {
  e2e::TempDir dir;
  auto r = run_mcp_server_fed(
      [](auto& write_all) {
        // 100 MiB inside one JSON string: valid JSON, only too long.
        std::string chunk(1 << 20, 'x');
        // A false return means no more can be written, so the feeder gives up instead of pushing
        // the rest. The quote opened here is closed after the loop.
        if (!write_all(R"({"id":9,"method":"ping","params":")")) return;
        // 100 chunks of 1,048,576 bytes make 104,857,600, well over the limit of 67,108,864 named
        // in the reply.
        for (int i = 0; i < 100; ++i)
          if (!write_all(chunk)) return;
        write_all("\"}\n{\"id\":1,\"method\":\"ping\"}\n");
      },
      dir.path());
  EXPECT_EQ(r.code, 0) << r.err;
  // The refusal has a null id although the line began with id 9. One error followed by the ping's
  // reply shows that the rest of the long line was skipped up to its line break and not read as
  // further requests.
  EXPECT_EQ(r.out,
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: line longer than 67108864 bytes"}})" "\n" +
                kPingReply1);
}

TEST(McpWire, TheRunnerStartsTheServerOnItsOwnStreams) {
  e2e::TempDir dir;
  auto r = run_mcp_server("{\"id\":1,\"method\":\"ping\"}\n", dir.path(), {},
                          {e2e::runner_bin().string(), "mcp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kPingReply1);
  EXPECT_EQ(r.err, "");
}

// Help is printed at once: a server that waited for its input would answer the ping, and the
// input stays open until a reply line comes or the server ends.
TEST(McpWire, HelpPrintsTheUsageWithoutReadingInput) {
  e2e::TempDir dir;
  std::string usage;
  for (const auto& command : std::vector<std::vector<std::string>>{
           {mcp_server_bin().string(), "--help"},
           {mcp_server_bin().string(), "-h"},
           {e2e::runner_bin().string(), "mcp", "--help"}}) {
    auto r = run_mcp_server_fed([](auto write) { write("{\"id\":1,\"method\":\"ping\"}\n"); }, dir.path(), {},
                                command, 1);
    EXPECT_EQ(r.code, 0) << command.back() << r.err;
    // Only the runner's command has three parts, and the usage line must name the program as it
    // was called.
    const std::string invoked = command.size() == 3 ? "sorbel-runner mcp" : "sorbel-mcp";
    EXPECT_TRUE(r.out.starts_with("usage: " + invoked + "\n\nStarts the sorbel-mcp server")) << r.out;
    EXPECT_EQ(r.out.find("jsonrpc"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    // One text, whoever prints it.
    const std::string body = r.out.substr(r.out.find('\n'));
    // The first command sets the text that the later ones must match.
    if (usage.empty()) usage = body;
    EXPECT_EQ(body, usage);
  }
}

// End of input before any line is an ordinary end, not an error.
TEST(McpWire, EmptyInputEndsAtOnce) {
  e2e::TempDir dir;
  auto r = run_mcp_server("", dir.path());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace sorbel::mcp_test
