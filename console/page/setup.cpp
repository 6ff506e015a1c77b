/*
 * Serves the one-time setup page as a single block of HTML with its styles, icon and script
 * inline, so the page needs no further asset requests. In the browser, the script takes a name and
 * a setup code, posts them as JSON to /api/setup/claim, and on success swaps the claim section for
 * one showing the returned key. A failure leaves the form in place with a message, so the operator
 * can correct it and try again. The C++ side holds no state and fills in nothing: each caller gets
 * the same bytes.
 */
#include "console/page/setup.h"

namespace sorbel {
namespace {

// The raw literal ends at the first )html" sequence, so that text must not appear inside the page.
// The script finds elements by id, so markup and script ids must change together. Input is trimmed
// first: " ada " is sent as label "ada", while a blank field gets focus and no request is made. An
// unparsable reply becomes {}, so a failed status without a JSON error still shows "setup failed";
// the second then callback covers requests that get no response. Server text goes in through
// textContent, so it is never parsed as markup. The key is filled in before its section is
// revealed.
constexpr std::string_view kSetupPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Set up this Sorbel server</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http%3A//www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Cpath d='M7 25L25 7' stroke='%23EA7E42' stroke-width='2'/%3E%3Crect x='2' y='20' width='10' height='10' rx='3' fill='%23F6BA78'/%3E%3Crect x='11' y='11' width='10' height='10' rx='3' fill='%23EA7E42'/%3E%3Crect x='20' y='2' width='10' height='10' rx='3' fill='%23D9742F'/%3E%3C/svg%3E">
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #15171c; color: #e8e8ea; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
  .card { width: 100%; max-width: 440px; margin: 16px; padding: 28px; border-radius: 12px;
          background: #1f2229; box-shadow: 0 8px 30px rgba(0, 0, 0, .4); }
  .eyebrow { margin: 0 0 4px; font-size: 12px; letter-spacing: .08em; text-transform: uppercase; color: #EA7E42; }
  h1 { font-size: 21px; margin: 0 0 8px; }
  p { margin: 0 0 16px; color: #b8bac2; }
  label { display: block; margin: 12px 0 6px; font-weight: 600; }
  input { width: 100%; padding: 10px 12px; border: 1px solid #3a3e48; border-radius: 8px;
          background: #15171c; color: inherit; font: inherit; }
  input:focus { outline: 2px solid #EA7E42; border-color: transparent; }
  button { width: 100%; margin-top: 16px; padding: 10px 12px; border: 0; border-radius: 8px;
           background: #EA7E42; color: #15171c; font: inherit; font-weight: 700; cursor: pointer; }
  button:disabled { opacity: .6; cursor: default; }
  .error { margin: 12px 0 0; color: #ff8f80; }
  .note { margin: 16px 0 0; font-size: 13px; color: #9a9ca5; }
  .key { padding: 12px; border-radius: 8px; background: #15171c; border: 1px solid #3a3e48;
         font-family: ui-monospace, "SFMono-Regular", Menlo, monospace; word-break: break-all; user-select: all; }
  [hidden] { display: none; }
</style>
</head>
<body>
<main class="card">
  <section id="step-claim">
    <p class="eyebrow">One time setup</p>
    <h1>Take ownership of this server</h1>
    <p>Nobody administers it yet. Put your name in and it becomes yours, and you decide who else gets in.</p>
    <label for="label">Your name</label>
    <input id="label" name="label" placeholder="ada" autocomplete="off" spellcheck="false" autofocus>
    <label for="code">Setup code</label>
    <input id="code" name="code" placeholder="from the server's own output" autocomplete="off" spellcheck="false">
    <button id="claim" type="button">Claim this server</button>
    <p id="error" class="error" role="alert" hidden></p>
    <p class="note">When this server started it printed a setup code. Read it from the terminal the server runs in, or from the container log: being able to see that output is what proves you are its operator. The code is new every time the server restarts, and it is never stored.</p>
  </section>
  <section id="step-done" hidden>
    <p class="eyebrow">Done</p>
    <h1>You are the administrator</h1>
    <p>This is your key. It is shown once, here, and the server keeps only a hash of it, so copy it somewhere safe now.</p>
    <div id="key" class="key"></div>
    <button id="continue" type="button">Continue to the console</button>
  </section>
</main>
<script>
(function () {
  var label = document.getElementById("label");
  var code = document.getElementById("code");
  var button = document.getElementById("claim");
  var error = document.getElementById("error");
  function showError(text) { error.textContent = text; error.hidden = false; button.disabled = false; }
  function claim() {
    var name = label.value.trim();
    var setupCode = code.value.trim();
    if (!name) { label.focus(); return; }
    if (!setupCode) { code.focus(); return; }
    button.disabled = true;
    error.hidden = true;
    fetch("/api/setup/claim", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ label: name, code: setupCode })
    }).then(function (response) {
      return response.json().catch(function () { return {}; }).then(function (body) {
        if (!response.ok) { showError((body && body.error) || "setup failed"); return; }
        document.getElementById("key").textContent = body.token;
        document.getElementById("step-claim").hidden = true;
        document.getElementById("step-done").hidden = false;
      });
    }, function () { showError("setup failed"); });
  }
  button.addEventListener("click", claim);
  [label, code].forEach(function (field) {
    field.addEventListener("keydown", function (event) {
      if (event.key === "Enter") { event.preventDefault(); claim(); }
    });
  });
  document.getElementById("continue").addEventListener("click", function () { window.location.assign("/"); });
})();
</script>
</body>
</html>
)html";

}  // namespace

// Returns a view, not a copy. The literal has static storage duration, so the view stays valid for
// the whole run and callers have nothing to free. Its length is fixed at compile time and excludes
// the terminating null, so size() is the exact byte count of the page. There are no placeholders
// to substitute, and concurrent calls need no locking because the data is constant.
std::string_view setup_page() { return kSetupPageHtml; }

}  // namespace sorbel
