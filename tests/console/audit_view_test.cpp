// GET /api/audit on seeded audit logs: filters, the page size rule, "more" and unreadable lines.
#include "console/views/audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/records/audit_log.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

namespace fs = std::filesystem;
using e2e::TempDir;

// These tests write audit logs into a temporary workspace, call the view directly with a query map
// and check the returned page. Log lines go through the engine's own serializer, so they have the
// form the view parses. The number given to a line becomes its target, "t4" for 4, by which the
// tests tell which entries came back and in what order; it also sets the seconds of the timestamp,
// wrapped at 60. The limit rule is checked apart from the log, on the function that turns the
// query text into a number.
std::string audit_view_line(const std::string& actor, const std::string& action, const std::string& outcome,
                            int n) {
  AuditEntry entry{fmt::format("2026-01-01T00:00:{:02}+00:00", n % 60), actor, "admin", action,
                   fmt::format("t{}", n), outcome, std::nullopt};
  return *serialize_audit_entry(entry) + "\n";
}

// Each test gets its own folder and state, with no log until write_log is called. The constructor
// reads ws_ to fill state_.
class AuditView : public testing::Test {
 protected:
  AuditView() { state_.workspace = ws_.path(); }
  ConsoleResponse get(std::map<std::string, std::string> query = {}) {
    ConsoleRequest request;
    request.method = "GET";
    request.query = std::move(query);
    return audit_view(request, state_);
  }
  // For pages that should succeed; the status check does not stop the test, but it prints the body
  // before parsing is tried.
  Json get_json(std::map<std::string, std::string> query = {}) {
    ConsoleResponse response = get(std::move(query));
    EXPECT_EQ(response.status, "200 OK") << response.body;
    return Json::parse(response.body);
  }
  void write_log(const std::string& text) { e2e::write_text(audit_log_path(ws_.path()), text); }
  const fs::path& ws() const { return ws_.path(); }

 private:
  TempDir ws_;
  ConsoleServerState state_;
};

struct AuditLimitCase {
  const char* name;
  std::optional<std::string_view> text;
  std::uint64_t limit;
};
class AuditViewLimit : public testing::TestWithParam<AuditLimitCase> {};
TEST_P(AuditViewLimit, Clamps) { EXPECT_EQ(audit_view_limit(GetParam().text), GetParam().limit); }
// Whole numbers are brought into 1 to 1000, so "0" gives 1 and "5000" gives 1000. Digits too large
// for 64 bits still count as above the cap, while text that is not a plain whole number, such as
// "-3" or "2.5", falls back to the default of 200, as if absent.
INSTANTIATE_TEST_SUITE_P(Cases, AuditViewLimit,
                         testing::Values(AuditLimitCase{"absent", std::nullopt, 200},
                                         AuditLimitCase{"zero", "0", 1},
                                         AuditLimitCase{"three", "3", 3},
                                         AuditLimitCase{"cap", "1000", 1000},
                                         AuditLimitCase{"above", "5000", 1000},
                                         AuditLimitCase{"past_u64", "99999999999999999999999", 1000},
                                         AuditLimitCase{"negative", "-3", 200},
                                         AuditLimitCase{"word", "ten", 200},
                                         AuditLimitCase{"empty", "", 200},
                                         AuditLimitCase{"fraction", "2.5", 200}),
                         [](const auto& info) { return std::string(info.param.name); });

// A workspace where nothing has been logged yet is a normal state, not an error.
TEST_F(AuditView, MissingLogIsAnEmptyPage) {
  EXPECT_EQ(get().body, R"({"entries":[],"unreadable":0,"more":false})");
}

TEST_F(AuditView, FiltersIgnoreCaseAndActionMatchesItsFamily) {
  // The plain text line sits between valid ones to show that it is counted in "unreadable" and
  // does not end the reading; the entry after it is still returned.
  write_log(audit_view_line("ana", "plan.write", "allowed", 1) + audit_view_line("bob", "plan.run", "denied", 2) +
            audit_view_line("ana", "plans.read", "allowed", 3) + "plain text, not an entry\n" +
            audit_view_line("Ana", "PLAN.remove", "Allowed", 4));
  Json all = get_json();
  ASSERT_EQ(all["entries"].size(), 4u);
  EXPECT_EQ(all["entries"][0]["target"], "t4");  // newest first
  EXPECT_EQ(all["unreadable"], 1);
  EXPECT_EQ(all["more"], false);

  auto targets = [](const Json& page) {
    std::vector<std::string> out;
    for (const auto& e : page["entries"]) out.push_back(e["target"]);
    return out;
  };
  // A filter without a dot matches the whole part before the dot: "plan" takes plan.write,
  // plan.run and PLAN.remove, but not plans.read, so t3 is missing.
  EXPECT_EQ(targets(get_json({{"action", "plan"}})), (std::vector<std::string>{"t4", "t2", "t1"}));
  EXPECT_EQ(targets(get_json({{"action", "Plan.Write"}})), (std::vector<std::string>{"t1"}));
  // Several filters must all hold: t2 has another actor and is dropped, while t4 matches although
  // it was logged as "Ana" and "Allowed".
  EXPECT_EQ(targets(get_json({{"actor", "ANA"}, {"outcome", "allowed"}})),
            (std::vector<std::string>{"t4", "t3", "t1"}));
  EXPECT_EQ(targets(get_json({{"outcome", "DENIED"}})), (std::vector<std::string>{"t2"}));
  // An empty field (as a form sends it) filters nothing.
  EXPECT_EQ(get_json({{"actor", ""}, {"action", ""}})["entries"].size(), 4u);
}

TEST_F(AuditView, MoreTellsWhetherMatchesRemainBeyondTheLimit) {
  std::string log;
  // Exactly as many entries as the limit asked for below: a full page alone must not set "more".
  // The fourth entry written afterwards does.
  for (int i = 0; i < 3; ++i) log += audit_view_line("ana", "run.start", "allowed", i);
  write_log(log);
  Json three = get_json({{"limit", "3"}});
  EXPECT_EQ(three["entries"].size(), 3u);
  EXPECT_EQ(three["more"], false);

  write_log(log + audit_view_line("ana", "run.start", "allowed", 9));
  Json four = get_json({{"limit", "3"}});
  EXPECT_EQ(four["entries"].size(), 3u);
  EXPECT_EQ(four["more"], true);
  // The limit is raised to 1, so the page is never empty while entries match.
  Json one = get_json({{"limit", "0"}});
  EXPECT_EQ(one["entries"].size(), 1u);
}

TEST_F(AuditView, ALogBeyondTheReadWindowSaysMore) {
  std::string line = audit_view_line("ana", "x.y", "allowed", 1);
  std::string log;
  while (log.size() < 5 * 1024 * 1024) log += line;
  // The one matching entry comes last, so reading from the end finds it. "more" is still true with
  // a single match, because the older part of the log was not read and might hold others.
  write_log(log + audit_view_line("zed", "only.one", "allowed", 2));
  Json page = get_json({{"actor", "zed"}});
  EXPECT_EQ(page["entries"].size(), 1u);
  EXPECT_EQ(page["more"], true);
}

TEST_F(AuditView, ALogThatCannotBeReadIs500NamingIt) {
  // A folder where the log should be: it opens, but is no file to read (root reads anything else).
  fs::create_directories(audit_log_path(ws()));
  // Unlike a missing log, one that exists but cannot be read must not pass for an empty page.
  ConsoleResponse response = get();
  EXPECT_EQ(response.status, "500 Internal Server Error");
  EXPECT_EQ(Json::parse(response.body)["error"], audit_log_path(ws()).string() + ": not a regular file");
}

}  // namespace
}  // namespace sorbel
