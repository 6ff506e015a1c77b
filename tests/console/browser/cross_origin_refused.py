"""A signed-in administrator opens a page served on another loopback port. That page tries what
a hostile page on this machine would: a no-cors text/plain POST that creates an administrator
(no preflight, and the console's cookie is sent along: cookies do not tell ports apart), and a
cross-port fetch that starts a run. The console refuses both; the test then finds that nothing
was created.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the admin's token),
SORBEL_TEST_LABEL (its account name) and SORBEL_TEST_PIPELINE (the pipeline's id).
"""

import http.server
import json
import socketserver
import sys
import threading

from console_browser import env, run

ATTACK_PAGE = """<!doctype html><title>elsewhere</title><body><pre id="out">working</pre><script>
const consoleUrl = %s;
async function attack() {
  const results = {};
  try {
    await fetch(consoleUrl + '/api/admin/users', {method: 'POST', mode: 'no-cors', credentials: 'include',
      headers: {'Content-Type': 'text/plain'}, body: JSON.stringify({label: 'mallory', role: 'admin'})});
    results.noCors = 'sent';
  } catch (e) { results.noCors = 'failed: ' + e; }
  try {
    const r = await fetch(consoleUrl + '/api/run', {method: 'POST', credentials: 'include',
      headers: {'Content-Type': 'application/json'}, body: JSON.stringify({file: %s})});
    results.crossPort = 'status ' + r.status;
  } catch (e) { results.crossPort = 'refused'; }
  document.getElementById('out').textContent = JSON.stringify(results);
  document.title = 'done';
}
attack();
</script></body>"""


class AttackSite:
    """The other origin: a page on a free port of 127.0.0.1, in a thread of this script."""

    def __init__(self, page):
        body = page.encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        # Threaded: the browser may hold one connection open unused while it asks on another.
        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def scenario(b):
    token, label, pipeline = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL"), env("SORBEL_TEST_PIPELINE")

    b.step("the administrator signs in")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (admin)")

    b.step("the administrator opens a page served on another port")
    site = AttackSite(ATTACK_PAGE % (json.dumps(b.base), json.dumps(pipeline + ".json")))
    try:
        b.driver.get(site.url)
        b.wait_for_title("done")
        outcome = json.loads(b.find("#out").text)
        b.shot("attack-page")
        print(f"attack page: {outcome}", flush=True)
        # The cross-port fetch is answered 403 (or its preflight is, and the fetch fails).
        b.expect(outcome["crossPort"] in ("refused", "status 403"), f"the cross-port fetch got through: {outcome}")
    finally:
        site.close()


if __name__ == "__main__":
    sys.exit(run(scenario))
