"""The console's Runs tab at scale, in headless Chromium: a workspace of PIPELINES pipelines with
RUNS kept runs each (histories written directly, as the runner keeps them), served by the real
`sorbel-runner serve`. Prints how long the Runs tab takes to draw after it is chosen and what it
fetched to draw, how long a refresh takes with nothing changed and what it transfers, and the
same after one new run.

    /usr/bin/python3 bench/console_runs_tab.py <sorbel-runner> [PIPELINES] [RUNS]

A measurement, not a test: it never fails on a missed figure (targets: the tab drawn in under a
second; a refresh's bytes in proportion to what changed).
"""

import datetime
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

runner = sys.argv[1]
pipelines = int(sys.argv[2]) if len(sys.argv) > 2 else 200
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 50

work = tempfile.mkdtemp(prefix="sorbel-console-tab-")
server = None
driver = None


def record(i, k, base):
    at = base + datetime.timedelta(minutes=k * pipelines + i)
    ok = (i + k) % 7 != 0
    rec = {"run_id": f"run-manual-p{i:03d}-{k}", "at": at.strftime("%Y-%m-%dT%H:%M:%S.%f000+00:00"),
           "status": "ok" if ok else "error", "duration_ms": 100 + k, "rows": 1000 + i, "node_count": 3,
           "trigger": "manual"}
    if not ok:
        rec["error"] = f"Out (out): IO Error: Cannot open file \"out{i}.csv\": Permission denied"
        rec["category"] = "io"
    return rec


def write_workspace():
    base = datetime.datetime(2026, 1, 1, tzinfo=datetime.timezone.utc)
    os.makedirs(os.path.join(work, "pipelines"))
    os.makedirs(os.path.join(work, "runs"))
    for i in range(pipelines):
        doc = {"name": f"Pipeline {i:03d}", "nodes": [
            {"id": "src", "position": {"x": 0, "y": 0},
             "data": {"label": "In", "componentId": "src.csv", "properties": {"path": "in.csv"}}},
            {"id": "out", "position": {"x": 1, "y": 0},
             "data": {"label": "Out", "componentId": "snk.csv", "properties": {"path": f"out{i}.csv"}}}],
            "edges": [{"id": "e1", "source": "src", "target": "out"}]}
        with open(os.path.join(work, "pipelines", f"p{i:03d}.json"), "w") as f:
            json.dump(doc, f)
        with open(os.path.join(work, "runs", f"p{i:03d}.json"), "w") as f:
            json.dump([record(i, k, base) for k in range(runs)], f, indent=2)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


# Chooses the Runs tab and waits until its table has rows and the browser has painted them;
# answers the milliseconds that took, on the page's clock.
DRAW_RUNS = """
const done = arguments[arguments.length - 1];
performance.clearResourceTimings();
const t0 = performance.now();
openTab('Runs');
const bytes = () => performance.getEntriesByType('resource').reduce((n, e) => n + (e.transferSize || 0), 0);
const poll = () => {
  const rows = document.querySelectorAll('#runs-table tr').length;
  if (rows > 1) requestAnimationFrame(() => requestAnimationFrame(() => done({ms: performance.now() - t0, rows: rows - 1, bytes: bytes()})));
  else setTimeout(poll, 5);
};
poll();
"""

# One refresh as the timer makes it: its time and the bytes it transferred.
REFRESH = """
const done = arguments[arguments.length - 1];
performance.clearResourceTimings();
const t0 = performance.now();
refreshCore().then(() => {
  const ms = performance.now() - t0;
  setTimeout(() => {
    const entries = performance.getEntriesByType('resource');
    done({ms, bytes: entries.reduce((n, e) => n + (e.transferSize || 0), 0),
          requests: entries.map(e => e.name.replace(location.origin, '') + ' ' + e.transferSize)});
  }, 50);
});
"""


def main():
    global server, driver
    write_workspace()
    port = free_port()
    env = dict(os.environ)
    env.pop("SORBEL_CONSOLE_TOKEN", None)
    server = subprocess.Popen([runner, "serve", "--port", str(port), "--workspace", work],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    options = webdriver.ChromeOptions()
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=1280,900", "--disable-extensions", "--disable-background-networking"):
        options.add_argument(flag)
    options.binary_location = "/usr/bin/chromium"
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(300)
    driver.get(f"http://127.0.0.1:{port}/")
    WebDriverWait(driver, 120).until(lambda d: d.execute_script(
        "return document.querySelectorAll('#pipeline-cards .card').length") >= pipelines)
    driver.execute_script("document.getElementById('auto').checked = false;")

    drawn = driver.execute_async_script(DRAW_RUNS)
    print(f"bench: {pipelines} pipelines x {runs} runs: the Runs tab drew {drawn['rows']} rows in "
          f"{drawn['ms']:.0f} ms (target: under 1000 ms), fetching {drawn['bytes']} bytes")
    idle = driver.execute_async_script(REFRESH)
    print(f"bench: a refresh with nothing changed took {idle['ms']:.0f} ms and transferred "
          f"{idle['bytes']} bytes")
    # One new run of one pipeline, as the runner records it.
    path = os.path.join(work, "runs", "p007.json")
    with open(path) as f:
        history = json.load(f)
    new = dict(history[-1])
    new["run_id"] = "run-manual-p007-new"
    new["at"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f000+00:00")
    history = history[1:] + [new]
    with open(path + ".tmp", "w") as f:
        json.dump(history, f, indent=2)
    os.replace(path + ".tmp", path)
    changed = driver.execute_async_script(REFRESH)
    print(f"bench: a refresh after one new run took {changed['ms']:.0f} ms and transferred "
          f"{changed['bytes']} bytes")
    for line in changed["requests"]:
        print(f"bench:   {line}")


try:
    main()
finally:
    if driver is not None:
        driver.quit()
    if server is not None:
        server.terminate()
        server.wait(timeout=10)
    shutil.rmtree(work, ignore_errors=True)
