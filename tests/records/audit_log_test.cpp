// The audit log: both writers' lines, their failures (printed, never raised), the reader's
// window, filters and limit, and whole lines from writers in two processes at once.

#include "engine/records/audit_log.h"
#include "engine/records/audit_report.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json/value.h"
#include "tests/context/context_test_support.h"
#include "tests/support/scoped_env.h"

namespace sorbel {
namespace {

using testing_support::TempWorkspace;
using testing_util::ScopedEnv;

// Returns the member names of one log line in the order they stand in it. The comparisons below
// hold only because Json keeps members as written; an object type that sorted its keys would put
// "action" first instead of "at".
std::vector<std::string> audit_keys_of(const std::string& line) {
  std::vector<std::string> keys;
  // Kept as a named local because items() only refers to the object; iterating over items() of a
  // temporary parse result could leave the loop with a dangling reference.
  const Json object = Json::parse(line);
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// Splits the raw log at each newline, bypassing the reader under test. Text after the last newline
// is left out, so a line count here also proves that the last entry was ended.
std::vector<std::string> audit_lines(const TempWorkspace& ws) {
  std::vector<std::string> out;
  std::string text = ws.read("logs/audit.ndjson");
  for (std::size_t from = 0, nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    out.push_back(text.substr(from, nl - from));
  return out;
}

// Builds one well-formed entry without its newline, which callers add. The arguments are pasted in
// unescaped, so they must hold no quotes, backslashes or control characters.
std::string audit_line(const std::string& actor, const std::string& outcome, const std::string& action) {
  return R"({"at":"2026-01-01T00:00:00+00:00","actor":")" + actor + R"(","role":"admin","action":")" +
         action + R"(","target":"t","outcome":")" + outcome + R"("})";
}

// An unset variable and a blank one both end up as "-", while a value with some text in it is kept
// exactly, surrounding blanks included. Each block confines its variables to one write.
TEST(AuditLogWriters, EngineWriterTakesActorVariablesAndWritesCompactLines) {
  TempWorkspace ws;
  {
    ScopedEnv actor("SORBEL_ACTOR", std::nullopt);
    ScopedEnv role("SORBEL_ACTOR_ROLE", "  ");
    record_audit_entry(ws.path(), "retention.prune", "workspace", "removed 3 files, 48213 bytes");
  }
  {
    ScopedEnv actor("SORBEL_ACTOR", " ann ");
    ScopedEnv role("SORBEL_ACTOR_ROLE", "operator");
    record_audit_entry(ws.path(), "baseline.clear", "p/n");
  }
  auto lines = audit_lines(ws);
  ASSERT_EQ(lines.size(), 2u);
  Json first = Json::parse(lines[0]);
  EXPECT_EQ(audit_keys_of(lines[0]),
            (std::vector<std::string>{"at", "actor", "role", "action", "target", "outcome", "detail"}));
  // Compact: the first blank of the line is the detail's own.
  EXPECT_EQ(lines[0].find(' '), lines[0].find("removed 3") + 7) << lines[0];
  EXPECT_EQ(first["actor"], "-");
  EXPECT_EQ(first["role"], "-");
  EXPECT_EQ(first["outcome"], "allowed");
  EXPECT_TRUE(first["at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(first["detail"], "removed 3 files, 48213 bytes");
  // With no detail argument the member is left out altogether, not written as null or as an empty
  // string.
  EXPECT_EQ(audit_keys_of(lines[1]),
            (std::vector<std::string>{"at", "actor", "role", "action", "target", "outcome"}));
  EXPECT_EQ(Json::parse(lines[1])["actor"], " ann ");
  EXPECT_EQ(Json::parse(lines[1])["role"], "operator");

  // What the engine wrote reads back unchanged, newest first.
  auto page = read_audit_entries(ws.path(), {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].action, "baseline.clear");
  EXPECT_EQ(page->entries[0].detail, std::nullopt);
  // Compares whole text, so serializing must reproduce member order, spacing and escaping exactly.
  // Entry 1 is the older one, hence lines[0].
  EXPECT_EQ(*serialize_audit_entry(page->entries[1]), lines[0]);
}

// A null identity is a valid argument and gives dashes for both actor and role. The role and
// outcome enumerators are stored as lower-case words, which is what the reader hands back.
TEST(AuditLogWriters, ConsoleWriterRecordsTheIdentityOrDashes) {
  TempWorkspace ws;
  append_audit_entry(ws.path(), nullptr, "session.sign_in", "editor", AuditOutcome::Unauthenticated);
  auto admin = std::make_shared<const ConsoleIdentity>(ConsoleIdentity{"ops-lead", ConsoleRole::Admin});
  append_audit_entry(ws.path(), admin, "admin.keys.revoke", "/api/keys/7", AuditOutcome::Denied);
  auto page = read_audit_entries(ws.path(), {});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->entries.size(), 2u);
  // Page order is the reverse of write order: the second call's entry is at index 0.
  const AuditEntry& denied = page->entries[0];
  EXPECT_EQ(denied.actor, "ops-lead");
  EXPECT_EQ(denied.role, "admin");
  EXPECT_EQ(denied.outcome, "denied");
  EXPECT_EQ(denied.target, "/api/keys/7");
  const AuditEntry& anonymous = page->entries[1];
  EXPECT_EQ(anonymous.actor, "-");
  EXPECT_EQ(anonymous.role, "-");
  EXPECT_EQ(anonymous.outcome, "unauthenticated");
  EXPECT_EQ(anonymous.detail, std::nullopt);
}

// A writer that died midway leaves a tail without a newline. Appending straight after it would
// fuse the new entry with the fragment and lose both; ending the fragment first costs only the one
// line that was already broken.
TEST(AuditLogWriters, AnUnfinishedLastLineIsEndedFirst) {
  TempWorkspace ws;
  ws.write("logs/audit.ndjson", audit_line("a", "allowed", "x") + "\n{\"at\":\"2026-");
  record_audit_entry(ws.path(), "xsd.contract.accept", "orders");
  auto lines = audit_lines(ws);
  // One whole line, the fragment now closed by a newline, and the new entry: three lines, of which
  // the reader returns two and counts one as unreadable.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"at\":\"2026-");
  EXPECT_EQ(Json::parse(lines[2])["action"], "xsd.contract.accept");
  auto page = read_audit_entries(ws.path(), {});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->unreadable, 1u);
}

TEST(AuditLogWriters, FailuresArePrintedAndSwallowed) {
  TempWorkspace ws;
  // A plain file named "logs" makes creating the folder fail, so neither writer gets as far as
  // opening the log.
  ws.write("logs", "a plain file where the folder belongs");
  const std::string folder = (ws.path() / "logs").string();
  testing::internal::CaptureStderr();
  record_audit_entry(ws.path(), "baseline.accept", "p/n", "was x - now y");
  append_audit_entry(ws.path(), nullptr, "editor.api", "/x", AuditOutcome::Allowed);
  std::string err = testing::internal::GetCapturedStderr();
  // The first newline separates the two messages: the engine writer's comes first, as it was
  // called first, and the console writer's follows under its own program prefix.
  auto nl = err.find('\n');
  ASSERT_NE(nl, std::string::npos) << err;
  EXPECT_TRUE(err.starts_with("sorbel: could not create " + folder + ": ")) << err;
  EXPECT_TRUE(err.substr(nl + 1).starts_with("sorbel-runner: could not write the audit log: ")) << err;
  // The obstacle must survive: a writer may not delete or overwrite what stands in the folder's
  // place.
  EXPECT_EQ(ws.read("logs"), "a plain file where the folder belongs");

  // The file itself cannot be opened for writing: a folder stands in its place.
  TempWorkspace other;
  std::filesystem::create_directories(other.path() / "logs" / "audit.ndjson");
  testing::internal::CaptureStderr();
  record_audit_entry(other.path(), "baseline.accept", "p/n");
  append_audit_entry(other.path(), nullptr, "editor.api", "/x", AuditOutcome::Allowed);
  err = testing::internal::GetCapturedStderr();
  const std::string file = (other.path() / "logs" / "audit.ndjson").string();
  // Here the folder exists and opening the file is what fails. Both writers report the system's
  // reason, but only the console writer's message includes the path.
  EXPECT_NE(err.find("sorbel: could not write the audit log: Is a directory\n"), std::string::npos) << err;
  EXPECT_NE(err.find("sorbel-runner: could not write the audit log: " + file + ": Is a directory\n"),
            std::string::npos)
      << err;
}

// Each child appends 200 entries to the same file while the other does likewise. Interleaved or
// overwritten writes would show up as unreadable lines or as a total below 400.
TEST(AuditLogWriters, TwoProcessesWritingAtOnceLeaveWholeLines) {
  TempWorkspace ws;
  const std::string long_detail(3000, 'd');  // longer than a pipe buffer's atomic write
  pid_t children[2];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: it then runs neither the destructor of ws, which the
    // parent still needs, nor the exit handlers inherited from the test program.
    if (child == 0) {
      for (int i = 0; i < 200; ++i) record_audit_entry(ws.path(), "retention.prune", "workspace", long_detail);
      ::_exit(0);
    }
  }
  // Both children are reaped before the log is read, so the count cannot be taken while entries
  // are still being added.
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto page = read_audit_entries(ws.path(), {});
  ASSERT_TRUE(page);
  // Needs the whole log, over 1.2 MB at more than 3,000 bytes a line, to fit in the reader's
  // window, and the default filter to let 400 entries through.
  EXPECT_EQ(page->entries.size(), 400u);
  EXPECT_EQ(page->unreadable, 0u);
}

// A log that was never written is a success with nothing in it, not an error, and reading must not
// create the folder as a side effect.
TEST(AuditLogReader, MissingFileIsAnEmptyPage) {
  TempWorkspace ws;
  auto page = read_audit_entries(ws.path(), {});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->entries.empty());
  EXPECT_EQ(page->unreadable, 0u);
  EXPECT_FALSE(page->more);
  EXPECT_FALSE(std::filesystem::exists(ws.path() / "logs"));
}

// Blank lines are skipped without being counted. The five unreadable ones are the non-JSON text,
// the repeated actor, the numeric target, the absent target and the text after a closed object.
// Unknown members, a null detail, a CRLF ending, the array form and a last line without a newline
// are all accepted.
TEST(AuditLogReader, LinesThatAreNotEntriesAreCountedOnce) {
  TempWorkspace ws;
  ws.write("logs/audit.ndjson",
           audit_line("a", "allowed", "one") + "\n"
           "\n"
           "   \t \r\n"
           "not json\n" +
           R"({"at":"t","actor":"a","role":"r","action":"two","target":"x","outcome":"allowed","extra":[1]})" "\n" +
           R"({"at":"t","actor":"a","role":"r","action":"three","target":"x","outcome":"allowed","detail":null})" "\r\n" +
           R"(["t","a","r","four","x","denied","array form"])" "\n" +
           R"({"at":"t","actor":"a","actor":"b","role":"r","action":"dup","target":"x","outcome":"allowed"})" "\n" +
           R"({"at":"t","actor":"a","role":"r","action":"num","target":7,"outcome":"allowed"})" "\n" +
           R"({"at":"t","actor":"a","role":"r","action":"missing","outcome":"allowed"})" "\n" +
           audit_line("a", "allowed", "trailing") + " x\n" +
           R"(["t","a","r","five","x","allowed",null])");
  auto page = read_audit_entries(ws.path(), {});
  ASSERT_TRUE(page);
  std::vector<std::string> actions;
  for (const auto& e : page->entries) actions.push_back(e.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"five", "four", "three", "two", "one"}));
  EXPECT_EQ(page->unreadable, 5u);
  // In the array form the values go by position, with the detail seventh.
  EXPECT_EQ(page->entries[1].detail, "array form");
  EXPECT_EQ(page->entries[2].detail, std::nullopt);
  // Writing an entry back normalizes it: the null detail disappears and the carriage return is not
  // carried along.
  EXPECT_EQ(*serialize_audit_entry(page->entries[2]),
            R"({"at":"t","actor":"a","role":"r","action":"three","target":"x","outcome":"allowed"})");
  EXPECT_FALSE(page->more);
}

// Parsing turns the JSON escapes into real control characters, so the report has to escape them
// again; printed raw, they could clear the reader's terminal or overwrite part of a line.
TEST(AuditReportText, ControlCharactersInAnEntryAreShownAsEscapes) {
  TempWorkspace ws;
  ws.write("logs/audit.ndjson",
           R"({"at":"2026-01-01T00:00:00+00:00","actor":"eve\u001b[2J","role":"admin","action":"run","target":"a\rb\u007f","outcome":"allowed"})"
           "\n");
  auto answer = run_audit_query(ws.path(), {});
  ASSERT_TRUE(answer);
  const std::string text = audit_answer_text(*answer);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
  EXPECT_NE(text.find("eve\\x1b[2J (admin)"), std::string::npos) << text;
  // The newline right after \x7f shows that the target ends its line in the report when there is
  // no detail.
  EXPECT_NE(text.find("a\\x0db\\x7f\n"), std::string::npos) << text;
}

// An action filter matches the name itself or anything below it after a dot: "admin" takes "admin"
// and "ADMIN.users.add" but neither "admins.keys" nor "administrator". Several filters must all
// match.
TEST(AuditLogReader, FiltersAndLimit) {
  TempWorkspace ws;
  std::string text;
  for (const auto& [actor, outcome, action] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Ann", "denied", "admin.keys.revoke"},
           {"bob", "allowed", "admin"},
           {"ann", "denied", "admins.keys"},
           {"ann", "allowed", "administrator"},
           {"ann", "denied", "ADMIN.users.add"}})
    text += audit_line(actor, outcome, action) + "\n";
  ws.write("logs/audit.ndjson", text);
  auto actions = [&](AuditFilter filter) {
    std::vector<std::string> out;
    auto page = read_audit_entries(ws.path(), filter);
    EXPECT_TRUE(page);
    // ASSERT_TRUE cannot be used in a lambda that returns a value, so a failed read is recorded
    // above and left here before page is dereferenced.
    if (!page) return std::make_pair(out, false);
    for (const auto& e : page->entries) out.push_back(e.action);
    return std::make_pair(out, page->more);
  };
  using Actions = std::vector<std::string>;
  struct Case {
    const char* what;
    AuditFilter filter;
    Actions want;
    bool more;
  };
  // The designated initializers must follow the member order of AuditFilter. `more` tells whether
  // matches were held back: three denied entries with limit 2 give true, one match with limit 1
  // gives false.
  const std::vector<Case> cases{
      {"action family, any case", {.action = "Admin"}, {"ADMIN.users.add", "admin", "admin.keys.revoke"}, false},
      {"outcome, any case", {.outcome = "DENIED"}, {"ADMIN.users.add", "admins.keys", "admin.keys.revoke"}, false},
      {"actor, any case", {.actor = "ANN"}, {"ADMIN.users.add", "administrator", "admins.keys", "admin.keys.revoke"}, false},
      {"all filters", {.actor = "ann", .outcome = "denied", .action = "admin"}, {"ADMIN.users.add", "admin.keys.revoke"}, false},
      {"limit below the matches", {.outcome = "denied", .limit = 2}, {"ADMIN.users.add", "admins.keys"}, true},
      {"limit equal to the matches", {.action = "admin.keys", .limit = 1}, {"admin.keys.revoke"}, false},
      {"limit 0 is no limit", {.limit = 0}, {"ADMIN.users.add", "administrator", "admins.keys", "admin", "admin.keys.revoke"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [got, more] = actions(c.filter);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(more, c.more);
  }
}

TEST(AuditLogReader, ReadsOnlyTheLastWindowOfALargeFile) {
  const std::size_t window = kAuditReadWindowBytes;
  const std::string first = audit_line("a", "allowed", "first") + "\n";
  const std::string last = audit_line("a", "allowed", "last") + "\n";
  // first line, a blank filler line, last line: `size` bytes in all.
  auto file_of = [&](std::size_t size) {
    // The 1 subtracted is the filler's own newline, so the parts add up to exactly `size`. It must
    // exceed both entries plus that newline, or the unsigned subtraction wraps.
    return first + std::string(size - first.size() - last.size() - 1, ' ') + "\n" + last;
  };
  auto read_actions = [&](const std::string& text) {
    TempWorkspace ws;
    ws.write("logs/audit.ndjson", text);
    auto page = read_audit_entries(ws.path(), {});
    EXPECT_TRUE(page);
    std::vector<std::string> out;
    for (const auto& e : page->entries) out.push_back(e.action);
    // The blank filler is neither an entry nor unreadable, so the last value stays 0 unless a cut
    // or skipped line was wrongly counted.
    return std::make_tuple(out, page->more, page->unreadable);
  };
  using Actions = std::vector<std::string>;
  EXPECT_EQ(read_actions(file_of(window)), std::make_tuple(Actions{"last", "first"}, false, std::uint64_t{0}));
  // One byte more: still read from the first byte, but that first line may be cut and is dropped.
  EXPECT_EQ(read_actions(file_of(window + 1)), std::make_tuple(Actions{"last"}, true, std::uint64_t{0}));
  // A line that begins exactly at the window's start is whole and kept; what lies before is not read.
  std::string head = "garbage that is never read\n";
  // The tail is exactly one window long, so the byte just before it is the newline ending head.
  // That is what tells this case from the previous one, where the window starts inside the first
  // line.
  std::string tail = first + std::string(window - first.size() - last.size() - 1, ' ') + "\n" + last;
  EXPECT_EQ(read_actions(head + tail), std::make_tuple(Actions{"last", "first"}, true, std::uint64_t{0}));
}

}  // namespace
}  // namespace sorbel
