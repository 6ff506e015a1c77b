"""A neighbour on another loopback port takes the administrator's cookie and replays it. The
browser sends 127.0.0.1's cookies to every port of it, so the neighbour's server receives the
console's session cookie when the signed-in administrator opens its page; its page cannot read
what the console's page keeps in its own origin's storage. The neighbour then replays the
cookie from outside the browser, with whatever headers it likes, to create an administrator and
to ask who it is: both are refused, since a session opens only with the secret the console's
page sends beside the cookie. The test then finds that nothing was created.

Environment: SORBEL_CONSOLE_URL, SORBEL_BROWSER_SHOTS, SORBEL_TEST_TOKEN (the admin's token) and
SORBEL_TEST_LABEL (its account name).
"""

import http.server
import json
import socketserver
import sys
import threading
import urllib.error
import urllib.request

from console_browser import env, run

NEIGHBOUR_PAGE = """<!doctype html><title>neighbour</title><body><pre id="out">working</pre><script>
document.getElementById('out').textContent = JSON.stringify({
  storage: localStorage.getItem('sorbel-session'), cookie: document.cookie});
document.title = 'done';
</script></body>"""


class NeighbourSite:
    """The neighbour: a page on a free port of 127.0.0.1 that keeps every Cookie header sent to it."""

    def __init__(self):
        body = NEIGHBOUR_PAGE.encode()
        self.cookies = []
        cookies = self.cookies

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.headers.get("Cookie"):
                    cookies.append(self.headers.get("Cookie"))
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def replay(base, method, path, cookie, body=None):
    """The stolen cookie sent as the console's own page would send a request, origin and all."""
    request = urllib.request.Request(base + path, method=method, data=body)
    request.add_header("Cookie", cookie)
    request.add_header("Origin", base)
    request.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(request, timeout=20) as answer:
            return answer.status
    except urllib.error.HTTPError as refused:
        return refused.code


def scenario(b):
    token, label = env("SORBEL_TEST_TOKEN"), env("SORBEL_TEST_LABEL")

    b.step("the administrator signs in")
    b.open("/")
    b.sign_in(token)
    b.wait_for_text("#who", f"Signed in as {label} (admin)")

    b.step("the administrator opens the neighbour's page on another port")
    site = NeighbourSite()
    try:
        b.driver.get(site.url)
        b.wait_for_title("done")
        seen = json.loads(b.find("#out").text)
        b.shot("neighbour-page")
        stolen = [c for c in site.cookies if "sorbel_console=" in c]
        b.expect(stolen, f"the neighbour received no console cookie (it got {site.cookies!r})")
        b.expect(seen["storage"] is None, "the neighbour's page read the console page's secret")

        b.step("the neighbour replays the cookie")
        created = replay(b.base, "POST", "/api/admin/users", stolen[-1],
                         json.dumps({"label": "mallory", "role": "admin"}).encode())
        asked = replay(b.base, "GET", "/api/whoami", stolen[-1])
        print(f"replayed: create {created}, whoami {asked}", flush=True)
        b.expect(created == 401, f"creating an administrator with the cookie alone was answered {created}")
        b.expect(asked == 401, f"asking who the cookie is was answered {asked}")
    finally:
        site.close()

    b.step("the administrator's own page still works")
    b.open("/")
    b.wait_for_text("#who", f"Signed in as {label} (admin)")


if __name__ == "__main__":
    sys.exit(run(scenario))
