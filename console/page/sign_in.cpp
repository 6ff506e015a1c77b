/*
 * Serves the sign-in page as one string fixed at compile time, the same for every visitor. The
 * page's own script does the rest in the browser: it sends the typed token to the session
 * endpoint, keeps the `session` value of the JSON answer in localStorage, and only then moves on
 * to "/". A refused or failed request leaves the visitor on the page with a message and a usable
 * button. The script therefore relies on the endpoint to answer success with a `session` member
 * and a bad token with status 401.
 */
#include "console/page/sign_in.h"

namespace sorbel {
namespace {

// The raw string ends only at its `html` delimiter, so quotes in the page need no escaping, and
// the doctype follows the opening bracket directly so that it is the first byte sent. In the
// icon's data URI a colour's "#" must stay "%23", since a bare "#" would start a fragment. In the
// script, fetch also resolves for error statuses, hence the `response.ok` test: 401 gives the
// token message, 503 would give "Sign-in failed (503).". The button is disabled while a request
// runs to stop a second submit, and `location.replace` keeps this page out of the Back history.
constexpr std::string_view kSignInPageHtml = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sorbel - Sign in</title>
<link rel="icon" href="data:image/svg+xml,%3Csvg xmlns='http%3A//www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Cpath d='M7 25L25 7' stroke='%23EA7E42' stroke-width='2'/%3E%3Crect x='2' y='20' width='10' height='10' rx='3' fill='%23F6BA78'/%3E%3Crect x='11' y='11' width='10' height='10' rx='3' fill='%23EA7E42'/%3E%3Crect x='20' y='2' width='10' height='10' rx='3' fill='%23D9742F'/%3E%3C/svg%3E">
<style>
  * { box-sizing: border-box; }
  body { margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
         background: #15171c; color: #e8e8ea; font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
  .card { width: 100%; max-width: 380px; margin: 16px; padding: 28px; border-radius: 12px;
          background: #1f2229; box-shadow: 0 8px 30px rgba(0, 0, 0, .4); }
  .brand { display: flex; align-items: center; gap: 12px; margin-bottom: 20px; }
  .brand strong { display: block; font-size: 18px; }
  .brand span { color: #9a9ca5; font-size: 13px; }
  h1 { font-size: 20px; margin: 0 0 6px; }
  p { margin: 0 0 16px; color: #b8bac2; }
  label { display: block; margin-bottom: 6px; font-weight: 600; }
  input { width: 100%; padding: 10px 12px; border: 1px solid #3a3e48; border-radius: 8px;
          background: #15171c; color: inherit; font: inherit; }
  input:focus { outline: 2px solid #EA7E42; border-color: transparent; }
  button { width: 100%; margin-top: 14px; padding: 10px 12px; border: 0; border-radius: 8px;
           background: #EA7E42; color: #15171c; font: inherit; font-weight: 700; cursor: pointer; }
  button:disabled { opacity: .6; cursor: default; }
  .error { min-height: 1.5em; margin: 12px 0 0; color: #ff8f80; }
  .hint { margin: 12px 0 0; font-size: 13px; color: #9a9ca5; }
  code { font-family: ui-monospace, "SFMono-Regular", Menlo, monospace; font-size: 12px; color: #F6BA78; }
</style>
</head>
<body>
<main class="card">
  <div class="brand">
    <svg width="40" height="40" viewBox="0 0 32 32" aria-hidden="true">
      <path d="M7 25L25 7" stroke="#EA7E42" stroke-width="2"/>
      <rect x="2" y="20" width="10" height="10" rx="3" fill="#F6BA78"/>
      <rect x="11" y="11" width="10" height="10" rx="3" fill="#EA7E42"/>
      <rect x="20" y="2" width="10" height="10" rx="3" fill="#D9742F"/>
    </svg>
    <div><strong>Sorbel</strong><span>Management console</span></div>
  </div>
  <h1>Sign in</h1>
  <p>This console can run pipelines on the host, so it needs a token.</p>
  <form id="signin" autocomplete="off">
    <label for="token">Console token</label>
    <input id="token" name="token" type="password" required autofocus autocomplete="current-password" spellcheck="false">
    <button id="submit" type="submit">Sign in</button>
  </form>
  <p id="error" class="error" role="alert" aria-live="polite"></p>
  <p class="hint">Set with <code>SORBEL_CONSOLE_TOKEN</code> or <code>--token</code> when starting the runner. Per-person tokens and roles are made with <code>sorbel-runner console add-user</code>.</p>
</main>
<script>
(function () {
  var form = document.getElementById("signin");
  var field = document.getElementById("token");
  var button = document.getElementById("submit");
  var error = document.getElementById("error");
  field.focus();
  form.addEventListener("submit", function (event) {
    event.preventDefault();
    error.textContent = "";
    button.disabled = true;
    fetch("/api/session", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token: field.value }),
      credentials: "same-origin"
    }).then(function (response) {
      if (response.ok) {
        // The session's secret stays in this origin's storage: the cookie alone opens nothing.
        return response.json().then(function (body) {
          localStorage.setItem("sorbel-session", body.session);
          window.location.replace("/");
        });
      }
      error.textContent = response.status === 401 ? "That token was not accepted."
                                                  : "Sign-in failed (" + response.status + ").";
      button.disabled = false;
    }, function () {
      error.textContent = "Could not reach the console.";
      button.disabled = false;
    });
  });
})();
</script>
</body>
</html>
)html";

}  // namespace

// The view points at a string literal, so it stays valid for the life of the program, costs no
// copy and can be read from several threads at once. Callers must not try to free or change it.
std::string_view sign_in_page() { return kSignInPageHtml; }

}  // namespace sorbel
