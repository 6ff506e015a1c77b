// The console page: how it is served, that it fetches nothing from another host, and its
// script's helpers (escaping, intervals, log lines, the answer handling of every call) run in
// Node.js with a stand-in for the browser.
#include "console/page/index.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "console/page/setup.h"
#include "console/page/sign_in.h"
#include "tests/e2e/e2e_support.h"

namespace sorbel {
namespace {

using e2e::TempDir;

TEST(ConsolePage, ServedAsHtmlAtBothPaths) {
  ConsoleServerState state;
  for (const char* path : {"/", "/index.html"}) {
    ConsoleRequest request;
    request.method = "GET";
    request.path = path;
    ConsoleResponse response = console_page_view(request, state);
    EXPECT_EQ(response.status, "200 OK");
    EXPECT_EQ(response.content_type, "text/html; charset=utf-8");
    EXPECT_TRUE(response.headers.empty());
    EXPECT_EQ(response.body, console_page_html());
  }
  std::string_view page = console_page_html();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<title>Sorbel - Management Console</title>"), std::string_view::npos);
  // Self-contained: no address of another host (font services, script hosts) anywhere.
  EXPECT_EQ(page.find("://"), std::string_view::npos);
  EXPECT_EQ(page.find("@import"), std::string_view::npos);
}

// A page without an icon of its own makes the browser ask for /favicon.ico, which the gate
// records as a denied unknown route for every viewer and operator who opens the console.
TEST(ConsolePage, EveryPageCarriesAnInlineIconAndNoOtherHost) {
  const std::pair<const char*, std::string_view> pages[] = {
      {"console", console_page_html()}, {"setup", setup_page()}, {"sign-in", sign_in_page()}};
  for (const auto& [name, page] : pages) {
    EXPECT_NE(page.find("<link rel=\"icon\" href=\"data:image/svg+xml,"), std::string_view::npos) << name;
    EXPECT_EQ(page.find("://"), std::string_view::npos) << name;
  }
}

// The page's script without its start-up call, then `checks`, run by Node.js; its printed JSON.
Json run_console_page_script(const std::string& checks) {
  std::string_view page = console_page_html();
  auto open = page.find("<script>");
  auto close = page.find("</script>");
  std::string script(page.substr(open + 8, close - open - 8));
  auto start_call = script.rfind("start();");
  EXPECT_NE(start_call, std::string::npos);
  script.erase(start_call, 8);
  TempDir dir;
  e2e::write_text(dir.path() / "page.js", script + "\n" + checks);
  auto result = e2e::run_program("/bin/sh", {"-c", "node page.js"}, dir.path());
  EXPECT_EQ(result.code, 0) << result.err;
  return result.out.empty() ? Json() : Json::parse(result.out);
}

TEST(ConsolePageScript, EscapesAndFormats) {
  Json out = run_console_page_script(R"js(
console.log(JSON.stringify({
  esc: esc(`<a href='x'>&"` + '`'),
  escNull: esc(null),
  arg: arg("it's <b>"),
  intervals: [0, 90, 120, 3600, 5400, 172800].map(intervalParts),
  schedules: [scheduleText({enabled: false, intervalSeconds: 60, cron: ''}),
              scheduleText({enabled: true, intervalSeconds: 0, cron: '0 9 * * 1'}),
              scheduleText({enabled: true, intervalSeconds: 3600, cron: ''}),
              scheduleText(undefined),
              scheduleText({enabled: true, intervalSeconds: 0, cron: '0 9 * * 1', timezone: 'Asia/Tokyo'})],
  zoned: [zonedTime('2026-03-02T00:00:00+00:00', 'Asia/Tokyo'), zonedTime('2026-03-02T00:00:00+00:00', 'Etc/UTC')],
  badges: ['ok', 'error', 'cancelled'].map(s => statusBadge(s)),
  rate: pipelineStats({id: 'p', runStats: {count: 3, ok: 1, cancelled: 1}}).rate,
  plain: [plainError('Binder Error: no column x\nLINE 1: SELECT x FROM "src"\n               ^'), plainError('IO Error: gone')],
  durations: [500, 1500, 90000].map(dur),
  logs: [logLine({raw: 'not json'}),
         logLine({ts: 't1', event: 'node_end', component: 'duckdb.sql', node_id: 'n1', rows: 5}),
         logLine({time: 't2', event: 'run_error', label: 'Load', error: 'boom', rows: 3})],
}));
)js");
  EXPECT_EQ(out["esc"], "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&#96;");
  EXPECT_EQ(out["escNull"], "");
  // Inline handlers get JSON first, then HTML escaping.
  EXPECT_EQ(out["arg"], "&quot;it&#39;s &lt;b&gt;&quot;");
  EXPECT_EQ(out["intervals"], Json::parse(R"([[0,"minutes"],[90,"seconds"],[2,"minutes"],[1,"hours"],
                                              [90,"minutes"],[2,"days"]])"));
  // A cron shows the zone it is read in: its own, else the server's (UTC before it is known).
  EXPECT_EQ(out["schedules"],
            Json::parse(R"j(["manual","0 9 * * 1 (UTC)","every 1 hours","manual","0 9 * * 1 (Asia/Tokyo)"])j"));
  EXPECT_EQ(out["zoned"], Json::parse(R"(["2026-03-02 09:00 Asia/Tokyo","2026-03-02 00:00 Etc/UTC"])"));
  // A cancelled run wears a badge of its own and does not count against the success rate.
  EXPECT_EQ(out["badges"], Json::parse(R"(["<span class=\"badge ok\">ok</span>","<span class=\"badge bad\">error</span>",
                                           "<span class=\"badge cancel\">cancelled</span>"])"));
  EXPECT_EQ(out["rate"], "50%");
  // The SQL a stage ran stays out of what the page shows.
  EXPECT_EQ(out["plain"], Json::parse(R"(["Binder Error: no column x","IO Error: gone"])"));
  EXPECT_EQ(out["durations"], Json::parse(R"(["500 ms","1.5 s","1 min 30 s"])"));
  EXPECT_EQ(out["logs"], Json::parse(R"(["not json","t1  node_end  duckdb.sql  n1  5","t2  run_error  Load  boom"])"));
}

// A stand-in for the browser: fetch answers what the test says, flashed messages are collected.
constexpr const char* kConsolePageBrowserStandIn = R"js(
const flashed = [];
const replaced = [];
const sent = [];
const stored = { 'sorbel-session': 'the-session-secret' };
globalThis.document = {
  getElementById: () => ({ appendChild: (d) => flashed.push([d.className, d.textContent]) }),
  createElement: () => ({ remove() {}, setAttribute() {} }),
};
globalThis.location = { replace: (to) => { replaced.push(to); } };
globalThis.localStorage = { getItem: (k) => stored[k] ?? null, removeItem: (k) => { delete stored[k]; } };
globalThis.setTimeout = () => 0;
const asked = [];
function answer(status, body, tag) {
  globalThis.fetch = async (path, opt) => {
    asked.push(path);
    sent.push(opt.headers['X-Sorbel-Session'] ?? null);
    return { status, ok: status >= 200 && status < 300, text: async () => body,
             headers: { get: (name) => (name === 'X-Console-Tag' ? tag || null : null) } };
  };
}
)js";

TEST(ConsolePageScript, AnswersOfEveryCall) {
  Json out = run_console_page_script(std::string(kConsolePageBrowserStandIn) + R"js(
(async () => {
  const results = {};
  answer(403, '{"error":"this needs the operator role; you have viewer"}');
  results.viewerRun = (await api('POST', '/api/run', { file: 'pipelines/a.json', params: {} })).ok;
  answer(403, 'blocked: cross-origin or non-local request');
  await api('GET', '/api/runs');
  answer(401, '{"error":"sign in to use the console"}');
  await api('GET', '/api/runs');
  answer(501, '{"error":"running a pipeline is not available in this build yet"}');
  results.notBuilt = (await api('POST', '/api/run', {})).ok;
  answer(200, '{"error":"parse catalog.json: bad"}');
  results.errorIn200 = (await api('GET', '/api/catalog')).ok;
  answer(200, '{"runs":[]}');
  const ok = await api('GET', '/api/runs');
  results.okData = ok.data;
  const kept = stored['sorbel-session'] ?? null;
  // A polled view is asked with the tag of what the page holds; "unchanged" keeps it.
  asked.length = 0;
  answer(200, '{"pipelineCount":2}', 't1');
  results.first = await poll('summary', '/api/summary');
  answer(200, '{"unchanged":true}', 't1');
  results.second = await poll('summary', '/api/summary');
  results.asked = asked.slice();
  console.log(JSON.stringify({ results, flashed, replaced, sent: sent.slice(0, 2), kept }));
})();
)js");
  EXPECT_EQ(out["results"], Json::parse(R"({"viewerRun":false,"notBuilt":false,"errorIn200":false,"okData":{"runs":[]},
    "first":{"ok":true,"changed":true,"data":{"pipelineCount":2}},"second":{"ok":true,"changed":false},
    "asked":["/api/summary","/api/summary?known=t1"]})"));
  EXPECT_EQ(out["flashed"], Json::parse(R"([
    ["error","this needs the operator role; you have viewer"],
    ["error","Your role does not allow that"],
    ["error","running a pipeline is not available in this build yet"],
    ["error","parse catalog.json: bad"]])"));
  // Every call carries the session's secret; a 401 forgets it and opens the sign-in page.
  EXPECT_EQ(out["sent"], Json::parse(R"(["the-session-secret","the-session-secret"])"));
  EXPECT_EQ(out["replaced"], Json::parse(R"(["/?signin"])"));
  EXPECT_EQ(out["kept"], nullptr);
}

}  // namespace
}  // namespace sorbel
