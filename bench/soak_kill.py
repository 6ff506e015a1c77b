#!/usr/bin/env python3
"""Kill -9 soak of the sinks: the real sorbel-runner killed at random moments of its write, then
the same pipeline run again and its target checked exact. Run through bench/soak_kill.sh; the
header there says what it does and how to run it."""

import argparse
import glob
import json
import os
import random
import re
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request
import base64

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, seconds, proc=None):
    deadline = time.time() + seconds
    while time.time() < deadline:
        s = socket.socket()
        try:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        finally:
            s.close()
        if proc is not None and proc.poll() is not None:
            return False
        time.sleep(0.1)
    return False


def sh(args, **kw):
    """Runs a command; its standard output, or an exception naming it and its words."""
    r = subprocess.run(args, capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, args))[:200]}: exit {r.returncode}: {(r.stderr or r.stdout)[-800:]}")
    return r.stdout


# --- the rows and what a target holding them looks like --------------------------------------
# A set of rows is a list of segments (lo, hi, gen): the ids lo..hi-1, each row with that gen.
# Its signature is (rows, sum of ids, sum of gens, distinct ids); two equal segments are one batch
# written twice.

def signature(segments):
    rows = sum(hi - lo for lo, hi, _ in segments)
    ids = sum((lo + hi - 1) * (hi - lo) // 2 for lo, hi, _ in segments)
    gens = sum(g * (hi - lo) for lo, hi, g in segments)
    distinct = sum(hi - lo for lo, hi, _ in {(lo, hi, 0) for lo, hi, _ in segments})
    return (rows, ids, gens, distinct)


def upserted(segments, lo, hi, gen):
    out = []
    for a, b, g in segments:
        if b <= lo or a >= hi:
            out.append((a, b, g))
            continue
        if a < lo:
            out.append((a, lo, g))
        if b > hi:
            out.append((hi, b, g))
    out.append((lo, hi, gen))
    return sorted(out)


SIG_SQL = "count(*), coalesce(sum(id), 0), coalesce(sum(gen), 0), count(DISTINCT id)"


class Soak:
    def __init__(self, args):
        self.args = args
        self.build = os.path.abspath(args.build)
        self.runner = os.path.join(self.build, "bin", "sorbel-runner")
        self.duckdb = os.path.join(self.build, "bin", "duckdb")
        for p in (self.runner, self.duckdb):
            if not os.access(p, os.X_OK):
                sys.exit(f"soak: {p} not found")
        self.work = tempfile.mkdtemp(prefix="sorbel-soak-")
        os.chmod(self.work, 0o755)
        self.servers = []  # (name, Popen or pid, stop function)
        self.rng = random.Random(args.seed)
        self.results = []

    # --- servers, each private to this run, stopped by pid ---------------------------------
    def spawn(self, name, args, env=None, log=None, **kw):
        logf = open(log or os.path.join(self.work, name + ".log"), "w")
        p = subprocess.Popen(args, stdout=logf, stderr=subprocess.STDOUT, env=env, **kw)
        self.servers.append((name, p))
        return p

    def stop_servers(self):
        for name, p in reversed(self.servers):
            if callable(p):
                try:
                    p()
                except Exception:
                    pass
                continue
            if p.poll() is None:
                p.terminate()
        for name, p in reversed(self.servers):
            if callable(p):
                continue
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def start_postgres(self):
        bindir = sh(["pg_config", "--bindir"]).strip()
        data = os.path.join(self.work, "pg")
        os.makedirs(data)
        as_pg = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []
        if os.getuid() == 0:
            shutil.chown(data, "postgres")
        sh(as_pg + [f"{bindir}/initdb", "-D", data, "-U", "postgres", "-A", "trust", "-E", "UTF8", "--no-sync"])
        self.pg_port = free_port()
        sh(as_pg + [f"{bindir}/pg_ctl", "-w", "-D", data, "-l", os.path.join(data, "log"), "-o",
                    f"-c listen_addresses=127.0.0.1 -p {self.pg_port} -k {data}", "start"])
        self.servers.append(("postgres", lambda: sh(as_pg + [f"{bindir}/pg_ctl", "-w", "-D", data, "stop", "-m", "fast"])))

    def psql(self, sql, db="postgres"):
        return sh(["psql", "-h", "127.0.0.1", "-p", str(self.pg_port), "-U", "postgres", "-d", db, "-X", "-q", "-At",
                   "-F", ",", "-c", sql])

    def start_mariadb(self):
        data = os.path.join(self.work, "maria")
        user = "root" if os.getuid() == 0 else os.environ.get("USER", "root")
        sh(["mariadb-install-db", "--no-defaults", f"--datadir={data}", "--auth-root-authentication-method=normal",
            "--skip-test-db", f"--user={user}"])
        self.my_port = free_port()
        p = self.spawn("mariadb", ["/usr/sbin/mariadbd", "--no-defaults", f"--datadir={data}", f"--port={self.my_port}",
                                   "--bind-address=127.0.0.1", f"--socket={data}/sock", f"--pid-file={data}/pid",
                                   f"--user={user}", "--skip-log-bin"])
        if not wait_port(self.my_port, 60, p):
            raise RuntimeError("mariadb did not start")
        for _ in range(100):
            try:
                self.mysql("SELECT 1")
                break
            except RuntimeError:
                time.sleep(0.2)

    def mysql(self, sql, db=None):
        return sh(["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", str(self.my_port), "-u", "root", "-N", "-B"]
                  + ([db] if db else []) + ["-e", sql]).replace("\t", ",")

    def start_redis(self):
        self.redis_port = free_port()
        p = self.spawn("redis", ["redis-server", "--port", str(self.redis_port), "--bind", "127.0.0.1", "--save", "",
                                 "--appendonly", "no", "--dir", self.work])
        if not wait_port(self.redis_port, 20, p):
            raise RuntimeError("redis did not start")

    def redis(self, *a):
        return sh(["redis-cli", "-h", "127.0.0.1", "-p", str(self.redis_port)] + list(map(str, a))).strip()

    def start_nats(self):
        self.nats_port = free_port()
        p = self.spawn("nats", ["nats-server", "-a", "127.0.0.1", "-p", str(self.nats_port)])
        if not wait_port(self.nats_port, 20, p):
            raise RuntimeError("nats did not start")

    def start_rabbit(self):
        base = os.path.join(self.work, "rabbit")
        for d in ("home", "mnesia", "log"):
            os.makedirs(os.path.join(base, d))
        self.rabbit_port, self.rabbit_http, epmd = free_port(), free_port(), free_port()
        with open(os.path.join(base, "enabled_plugins"), "w") as f:
            f.write("[rabbitmq_management].\n")
        with open(os.path.join(base, "rabbitmq.conf"), "w") as f:
            f.write(f"listeners.tcp.default = 127.0.0.1:{self.rabbit_port}\nloopback_users = none\n"
                    f"management.tcp.port = {self.rabbit_http}\nmanagement.tcp.ip = 127.0.0.1\n"
                    "collect_statistics_interval = 250\n")
        open(os.path.join(base, "rabbitmq-env.conf"), "w").close()
        p = self.spawn("epmd", ["epmd", "-port", str(epmd)])
        wait_port(epmd, 10, p)
        env = dict(os.environ, HOME=f"{base}/home", ERL_EPMD_PORT=str(epmd), RABBITMQ_NODENAME=f"sorbelsoak{os.getpid()}@localhost",
                   RABBITMQ_NODE_IP_ADDRESS="127.0.0.1", RABBITMQ_NODE_PORT=str(self.rabbit_port),
                   RABBITMQ_DIST_PORT=str(free_port()), RABBITMQ_MNESIA_BASE=f"{base}/mnesia", RABBITMQ_LOG_BASE=f"{base}/log",
                   RABBITMQ_ENABLED_PLUGINS_FILE=f"{base}/enabled_plugins", RABBITMQ_CONF_ENV_FILE=f"{base}/rabbitmq-env.conf",
                   RABBITMQ_CONFIG_FILE=f"{base}/rabbitmq.conf", RABBITMQ_ADVANCED_CONFIG_FILE=f"{base}/advanced.config",
                   RABBITMQ_PID_FILE=f"{base}/rabbit.pid")
        p = self.spawn("rabbitmq", ["/usr/lib/rabbitmq/bin/rabbitmq-server"], env=env)
        if not wait_port(self.rabbit_port, 180, p) or not wait_port(self.rabbit_http, 60, p):
            raise RuntimeError("rabbitmq did not start")

    def rabbit_api(self, method, path, body=None):
        req = urllib.request.Request(f"http://127.0.0.1:{self.rabbit_http}/api/{path}", method=method,
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"content-type": "application/json",
                                              "authorization": "Basic " + base64.b64encode(b"guest:guest").decode()})
        with urllib.request.urlopen(req, timeout=30) as r:
            text = r.read()
            return json.loads(text) if text else None

    def storage_tool(self, name):
        p = os.path.join(ROOT, "third_party", "test-tools", "storage", "node_modules", ".bin", name)
        if not os.path.exists(p):
            raise RuntimeError(f"{p} is missing (scripts/setup.sh installs it)")
        return p

    def wait_log(self, log, pattern, proc, seconds=30):
        deadline = time.time() + seconds
        while time.time() < deadline:
            m = re.search(pattern, open(log).read())
            if m:
                return int(m.group(1))
            if proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"no port in {log}")

    def start_s3rver(self):
        folder = os.path.join(self.work, "s3rver")
        os.makedirs(folder)
        log = os.path.join(self.work, "s3rver.log")
        p = self.spawn("s3rver", [self.storage_tool("s3rver"), "-d", folder, "-a", "127.0.0.1", "-p", "0",
                                  "--no-vhost-buckets", "--configure-bucket", "soak"], log=log, cwd=self.work)
        self.s3_port = self.wait_log(log, r"listening on 127\.0\.0\.1:(\d+)", p)
        self.s3_folder = folder

    def start_azurite(self):
        folder = os.path.join(self.work, "azurite")
        os.makedirs(folder)
        log = os.path.join(self.work, "azurite.log")
        p = self.spawn("azurite", [self.storage_tool("azurite-blob"), "--disableTelemetry", "--skipApiVersionCheck",
                                   "--blobHost", "127.0.0.1", "--blobPort", "0", "--location", folder], log=log, cwd=self.work)
        self.az_port = self.wait_log(log, r"listens on http://127\.0\.0\.1:(\d+)", p)
        key = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="  # the development account's published key
        self.az_conn = (f"DefaultEndpointsProtocol=http;AccountName=devstoreaccount1;AccountKey={key};"
                        f"BlobEndpoint=http://127.0.0.1:{self.az_port}/devstoreaccount1;")
        self.blob("mkcontainer", "soak")

    def blob(self, *a):
        env = dict(os.environ, NODE_PATH=os.path.join(ROOT, "third_party", "test-tools", "storage", "node_modules"),
                   AZURE_STORAGE_CONNECTION_STRING=self.az_conn)
        r = subprocess.run(["node", os.path.join(ROOT, "tests", "tools", "storage", "blob_client.cjs")] + list(a),
                           capture_output=True, env=env, timeout=120)
        if r.returncode != 0:
            raise RuntimeError(f"blob_client {a}: {r.stderr.decode()[-300:]}")
        return r.stdout

    # --- rows and reading ------------------------------------------------------------------
    def rows_file(self, path, segments, fmt="parquet", parts=500):
        """Writes the rows of the segments to a file for the runner's source."""
        selects = " UNION ALL ".join(
            f"SELECT i AS id, i % {parts} AS p, 'k:' || i AS key, 'name-' || i || '-' || repeat('x', 40) AS name, {g} AS gen "
            f"FROM range({lo}, {hi}) t(i)" for lo, hi, g in segments)
        self.duck(f"COPY ({selects}) TO '{path}' (FORMAT {fmt})")

    def duck(self, sql, db=":memory:"):
        return sh([self.duckdb, db, "-noheader", "-bail", "-c", sql]).strip().replace("\t", ",")

    def sig_of(self, out):
        return tuple(int(float(x)) for x in out.strip().split(","))

    # --- the runner --------------------------------------------------------------------------
    def pipeline(self, case_dir, name, source, sink_id, sink_props, incremental=None, middle=None):
        nodes = [{"id": "src", "type": "source", "position": {"x": 0, "y": 0},
                  "data": {"label": "In", "componentId": source[0], "properties": source[1]}}]
        edges = []
        last = "src"
        if incremental:
            middle = ("xf.incremental", {"column": incremental})
        if middle:
            nodes.append({"id": "mid", "type": "transform", "position": {"x": 1, "y": 0},
                          "data": {"label": "Mid", "componentId": middle[0], "properties": middle[1]}})
            edges.append({"id": "e0", "source": "src", "target": "mid"})
            last = "mid"
        nodes.append({"id": "out", "type": "sink", "position": {"x": 2, "y": 0},
                      "data": {"label": "Out", "componentId": sink_id, "properties": sink_props}})
        edges.append({"id": "e1", "source": last, "target": "out"})
        path = os.path.join(case_dir, name + ".json")
        with open(path, "w") as f:
            json.dump({"nodes": nodes, "edges": edges}, f)
        return path

    def env_for(self, case_dir):
        # A temporary folder of the case's own, where the run keeps its private folder: what a dead
        # run left there shows after the next run.
        os.makedirs(os.path.join(case_dir, "tmp"), exist_ok=True)
        env = dict(os.environ, HOME=case_dir, SORBEL_WORKSPACE=case_dir, TMPDIR=os.path.join(case_dir, "tmp"))
        env.pop("SORBEL_EXTENSION_DOWNLOADS", None)
        env["SORBEL_EXTENSION_DOWNLOADS"] = "0"
        return env

    def run(self, case_dir, pipeline, check=True):
        r = subprocess.run([self.runner, "--pipeline", pipeline, "--duckdb", self.duckdb], cwd=case_dir,
                           env=self.env_for(case_dir), capture_output=True, text=True, timeout=600)
        if check and r.returncode != 0:
            raise RuntimeError(f"run of {pipeline} failed ({r.returncode}): {(r.stdout + r.stderr)[-1500:]}")
        return r

    def log_lines(self, case_dir, name):
        path = os.path.join(case_dir, "logs", name, "runtime.log")
        if not os.path.exists(path):
            return []
        out = []
        for line in open(path, errors="replace"):
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def sink_window(self, case_dir, name, started_at):
        """Seconds from the launch to the sink's start and end, from the runtime log of a clean run."""
        def ts(e):
            from datetime import datetime
            return datetime.fromisoformat(e["ts"].replace("Z", "+00:00")).timestamp()
        lines = self.log_lines(case_dir, name)
        run_id = [e for e in lines if e.get("event") == "run_started"][-1]["run_id"]
        mine = [e for e in lines if e.get("run_id") == run_id]
        begin = [ts(e) for e in mine if e.get("event") == "stage_started" and e.get("node_id") == "out"][0]
        end = [ts(e) for e in mine if e.get("event") == "stage_finished" and e.get("node_id") == "out"][-1]
        return begin - started_at, end - started_at

    def killed_run(self, case_dir, pipeline, name, delay):
        """Starts the runner, SIGKILLs it after delay seconds; returns (landed, mid_write, pid, run id)."""
        before = len(self.log_lines(case_dir, name))
        p = subprocess.Popen([self.runner, "--pipeline", pipeline, "--duckdb", self.duckdb], cwd=case_dir,
                             env=self.env_for(case_dir), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children = []
        try:
            p.wait(timeout=delay)
            landed = False
        except subprocess.TimeoutExpired:
            children = self.descendants(p.pid)
            os.kill(p.pid, signal.SIGKILL)
            p.wait()
            landed = True
        # The runner's children (a DuckDB, a bridge) must stop with it: one that outlives it by
        # seconds still works on the target the next run takes over.
        self.outlived = self.wait_gone(children)
        mine = self.log_lines(case_dir, name)[before:]
        run_id = next((e["run_id"] for e in mine if e.get("event") == "run_started"), None)
        started = any(e.get("event") == "stage_started" and e.get("node_id") == "out" for e in mine)
        finished = any(e.get("event") == "stage_finished" and e.get("node_id") == "out" for e in mine)
        return landed, landed and started and not finished, started, finished, p.pid, run_id

    @staticmethod
    def descendants(pid):
        """The processes below pid, each as (pid, start ticks, command)."""
        parent = {}
        for stat in glob.glob("/proc/[0-9]*/stat"):
            try:
                text = open(stat).read()
            except OSError:
                continue
            fields = text.rsplit(")", 1)[1].split()
            parent[int(stat.split("/")[2])] = (int(fields[1]), fields[19])
        out, todo = [], [pid]
        while todo:
            cur = todo.pop()
            for child, (ppid, start) in parent.items():
                if ppid == cur:
                    try:
                        cmd = open(f"/proc/{child}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")[:120]
                    except OSError:
                        cmd = "?"
                    out.append((child, start, cmd))
                    todo.append(child)
        return out

    @staticmethod
    def wait_gone(children, grace=3.0):
        """Waits up to 20 s for the processes to end; those still there after `grace` seconds."""
        def alive(c):
            try:
                return open(f"/proc/{c[0]}/stat").read().rsplit(")", 1)[1].split()[19] == c[1]
            except OSError:
                return False
        start = time.time()
        late = []
        while time.time() - start < 20:
            left = [c for c in children if alive(c)]
            if not left:
                break
            if time.time() - start > grace:
                late = left
            time.sleep(0.05)
        return [f"pid {c[0]} ({c[2].strip()})" for c in late]

    def receipt(self, case_dir, run_id):
        path = os.path.join(case_dir, "runs", "receipts", f"{run_id}.json")
        try:
            return json.load(open(path))
        except (OSError, ValueError):
            return None

    # --- one sink kind -----------------------------------------------------------------------
    def soak(self, case):
        name = case.name
        case_dir = os.path.join(self.work, "cases", name)
        os.makedirs(os.path.join(case_dir, "target"))
        case.setup(self, case_dir)
        figures = {"sink": name, "tries": 0, "landed": 0, "mid_write": 0, "after_commit": 0, "whole_after_kill": 0,
                   "next_exact": 0, "left": 0, "faults": []}
        # A clean run first: the old rows, and the window of the sink's write to aim the kills at.
        t0 = time.time()
        case.before_try(self, case_dir, 0)
        self.run(case_dir, case.pipeline_path(self, case_dir))
        begin, end = self.sink_window(case_dir, case.pipe_name, t0)
        case.after_next(self, case_dir, 0, None)
        seen_left = set(case.leftovers(self, case_dir))
        for t in range(1, self.args.tries + 1):
            figures["tries"] += 1
            case.before_try(self, case_dir, t)
            span = max(end - begin, 0.02)
            delay = self.rng.uniform(max(begin - 0.1 * span, 0.0), end + 0.3 * span)
            landed, mid, started, finished, pid, run_id = self.killed_run(case_dir, case.pipeline_path(self, case_dir),
                                                                           case.pipe_name, delay)
            figures["landed"] += landed
            figures["mid_write"] += mid
            figures["after_commit"] += landed and finished
            problems = []
            if self.outlived:
                problems.append("the killed runner's children ran on for seconds: " + ", ".join(self.outlived))
            try:
                whole, note = case.check_after_kill(self, case_dir, t)
            except Exception as e:
                whole, note = False, f"reading the target failed: {e}"
            if whole:
                figures["whole_after_kill"] += 1
            elif note:
                problems.append(f"after the kill: {note}")
            t_next = time.time()
            r = self.run(case_dir, case.pipeline_path(self, case_dir), check=False)
            if r.returncode == 0:
                # The next run is a whole one: its sink's window aims the next kill.
                try:
                    begin, end = self.sink_window(case_dir, case.pipe_name, t_next)
                except (IndexError, KeyError):
                    pass
            if r.returncode != 0:
                problems.append(f"the next run failed ({r.returncode}): {(r.stdout + r.stderr).strip()[-600:]}")
            else:
                try:
                    exact, note = case.after_next(self, case_dir, t, {"pid": pid, "run_id": run_id, "landed": landed,
                                                                      "started": started, "finished": finished})
                except Exception as e:
                    exact, note = False, f"reading the target failed: {e}"
                if exact:
                    figures["next_exact"] += 1
                else:
                    problems.append(f"after the next run: {note}")
                # What stays after the next run, counted once: the leftovers of this try's dead run.
                left = [n for n in case.leftovers(self, case_dir) + self.dead_run_files(case_dir, pid if landed else None)
                        if n not in seen_left]
                seen_left.update(left)
                if left:
                    problems.append("left by the dead run: " + ", ".join(left[:6]) + (f" (+{len(left) - 6})" if len(left) > 6 else "")
                                    + f"; {len(seen_left)} left in all so far")
                figures["left"] = len(seen_left)
            for p in problems:
                figures["faults"].append(f"try {t} (killed {delay * 1000:.0f} ms, pid {pid}"
                                         f"{', mid-write' if mid else ', after the commit' if landed and finished else '' if landed else ', exited first'}): {p}")
            if getattr(case, "lost", False):
                figures["faults"].append(f"try {t}: the target no longer holds rows the soak can tell; the soak of {name} ends here")
                break
        self.results.append(figures)
        self.print_row(figures)

    def dead_run_files(self, case_dir, pid):
        """Files anywhere in the case folder named after the dead run's pid (None: the run was not
        killed), or a partial write. A lakehouse table's data and metadata files are judged by
        whether its log names them (LakeCase.leftovers): a killed run may have committed."""
        out = [f"tmp/{n} (a run's private folder)" for n in sorted(os.listdir(os.path.join(case_dir, "tmp")))]
        for dirpath, dirs, files in os.walk(case_dir):
            for n in dirs + files:
                full = os.path.join(dirpath, n)
                rel = os.path.relpath(full, case_dir)
                if rel.startswith(("logs", "runs", "check", "tmp", ".sorbel/locks")):
                    continue
                lake = rel.startswith(("target/ice/", "target/delta/", "target/lake_data/"))
                if (pid is not None and not lake and re.search(rf"(^|[^0-9]){pid}([^0-9]|$)", n)) or "partial" in n.lower():
                    out.append(rel)
        return out

    def print_row(self, f):
        print(f"{f['sink']:<28} tries {f['tries']:>3}  landed {f['landed']:>3}  mid-write {f['mid_write']:>3}  "
              f"after-commit {f['after_commit']:>3}  whole-after-kill {f['whole_after_kill']:>3}  next-exact {f['next_exact']:>3}  "
              f"left {f['left']:>3}  faults {len(f['faults']):>3}", flush=True)
        for line in f["faults"][: self.args.evidence]:
            print(f"    {line}", flush=True)
        if len(f["faults"]) > self.args.evidence:
            print(f"    ... {len(f['faults']) - self.args.evidence} more", flush=True)


# --- the sink kinds ------------------------------------------------------------------------------
class Case:
    """A sink kind soaked by overwrites: the target holds the rows of one run, old or new."""
    pipe_name = "soak"
    mode = "overwrite"

    def __init__(self, name, rows):
        self.name = name
        self.rows = rows
        self.state = []  # the segments the target holds after the last complete run

    def setup(self, soak, case_dir):
        pass

    def pipeline_path(self, soak, case_dir):
        return os.path.join(case_dir, self.pipe_name + ".json")

    def batch(self, t):
        """The rows the run of try t writes."""
        n = self.rows
        if self.mode == "overwrite":
            return [(0, n, t % 2 + 1)]
        if self.mode == "append":
            return [(t * n, (t + 1) * n, t + 1)]
        return [(t * n // 2, t * n // 2 + n, t + 1)]  # upsert: half new ids, half the last run's

    def applied(self, t):
        lo, hi, g = self.batch(t)[0]
        if self.mode == "overwrite":
            return [(lo, hi, g)]
        if self.mode == "append":
            return sorted(self.state + [(lo, hi, g)])
        return upserted(self.state, lo, hi, g)

    def before_try(self, soak, case_dir, t):
        soak.rows_file(os.path.join(case_dir, "in.parquet"), self.batch(t))
        self.write_pipeline(soak, case_dir)

    def write_pipeline(self, soak, case_dir):
        soak.pipeline(case_dir, self.pipe_name, ("src.parquet", {"path": "in.parquet"}), self.sink_id, self.props(soak, case_dir))

    def check_after_kill(self, soak, case_dir, t):
        got = self.read(soak, case_dir)
        old, new = signature(self.state), signature(self.applied(t))
        self.after_kill = got
        if got == old or got == new:
            return True, None
        return False, f"{self.describe(got)}: neither the old rows {self.describe(old)} nor the new {self.describe(new)}"

    def after_next(self, soak, case_dir, t, killed):
        got = self.read(soak, case_dir)
        want = self.applied(t)
        if t == 0:
            self.state = want
            if got != signature(want):
                raise RuntimeError(f"{self.name}: the clean run left {self.describe(got)}, not {self.describe(signature(want))}")
            return True, None
        ok = got == signature(want)
        note = None
        if not ok and self.mode == "append" and self.after_kill == signature(want):
            # The killed run had committed: the next append adds its batch again, as an append does.
            twice = sorted(want + self.batch(t))
            if got == signature(twice):
                self.state = twice
                return True, None
        if not ok:
            note = f"{self.describe(got)}, not {self.describe(signature(want))}"
            twice = sorted(want + self.batch(t))
            if self.mode != "overwrite" and got == signature(twice):
                note += ": the batch landed twice"
                want = twice
            else:
                self.lost = True  # what the target holds is no longer known: the soak of this kind ends
        self.state = want
        return ok, note

    @staticmethod
    def describe(sig):
        return f"[{sig[0]} rows, {sig[3]} distinct ids, id sum {sig[1]}, gen sum {sig[2]}]"

    def leftovers(self, soak, case_dir):
        return []

    def stray_files(self, case_dir, allowed):
        """Entries of the target folder other than the allowed names."""
        target = os.path.join(case_dir, "target")
        return [f"target/{n}" for n in sorted(os.listdir(target)) if not any(re.fullmatch(a, n) for a in allowed)]


class FileCase(Case):
    def __init__(self, name, rows, sink_id, fmt, partitioned):
        super().__init__(name, rows)
        self.sink_id, self.fmt, self.partitioned = sink_id, fmt, partitioned

    def target(self, case_dir):
        return os.path.join(case_dir, "target", "out" if self.partitioned else f"out.{self.fmt}")

    def props(self, soak, case_dir):
        p = {"path": os.path.relpath(self.target(case_dir), case_dir)}
        if self.partitioned:
            p["partitionBy"] = ["p"]
        return p

    def read(self, soak, case_dir):
        t = self.target(case_dir)
        if not os.path.exists(t):
            return (0, 0, 0, 0)
        if self.partitioned:
            src = f"'{t}/**/*.{self.fmt}', hive_partitioning = true"
        else:
            src = f"'{t}'"
        reader = "read_parquet" if self.fmt == "parquet" else "read_csv"
        return soak.sig_of(soak.duck(f"SELECT {SIG_SQL} FROM {reader}({src})"))

    def leftovers(self, soak, case_dir):
        left = self.stray_files(case_dir, [r"out" if self.partitioned else rf"out\.{self.fmt}"])
        if self.partitioned:
            t = self.target(case_dir)
            for n in sorted(os.listdir(t)):
                if not re.fullmatch(r"p=\d+", n):
                    left.append(f"target/out/{n}")
                    continue
                for f in os.listdir(os.path.join(t, n)):
                    if not f.endswith("." + self.fmt):
                        left.append(f"target/out/{n}/{f}")
        return left


class ShapefileCase(Case):
    """A Shapefile set (.shp, .shx, .dbf, ...): each point's x is its row's id and its y the gen,
    so a .dbf of one run beside the geometries of another shows."""
    sink_id = "snk.spatial"

    def write_pipeline(self, soak, case_dir):
        soak.pipeline(case_dir, self.pipe_name, ("src.parquet", {"path": "in.parquet"}), "snk.spatial",
                      {"path": "target/out.shp", "driver": "ESRI Shapefile"},
                      middle=("xf.geo.create", {"source": "xy", "xColumn": "id", "yColumn": "gen", "crs": "EPSG:4326",
                                                "removeSource": False}))

    def read(self, soak, case_dir):
        shp = os.path.join(case_dir, "target", "out.shp")
        if not os.path.exists(shp):
            return (0, 0, 0, 0)
        check = os.path.join(case_dir, "check")
        shutil.rmtree(check, ignore_errors=True)
        shutil.copytree(os.path.join(case_dir, "target"), check)
        try:
            got = soak.duck(f"SELECT {SIG_SQL}, count(*) FILTER (WHERE ST_AsText(geom) <> 'POINT (' || id || ' ' || gen || ')') "
                            f"FROM ST_Read('{check}/out.shp')")
        finally:
            shutil.rmtree(check, ignore_errors=True)
        v = soak.sig_of(got)
        if v[4]:
            raise RuntimeError(f"{v[4]} of {v[0]} rows sit on the geometry of another run's row")
        return v[:4]

    def leftovers(self, soak, case_dir):
        return self.stray_files(case_dir, [r"out\.(shp|shx|dbf|prj|cpg)"])


class SqliteCase(Case):
    sink_id = "snk.sqlite"

    def __init__(self, name, rows, mode):
        super().__init__(name, rows)
        self.mode = mode

    def props(self, soak, case_dir):
        p = {"database": "target/t.sqlite", "tableName": "t", "mode": self.mode}
        if self.mode == "upsert":
            p["conflictColumns"] = ["id"]
        return p

    def sqlite_copy(self, case_dir):
        """A copy of the file and its journals: opening the file itself would roll back the hot
        journal a killed write left, which is the next run's work to do and to be checked on."""
        db = os.path.join(case_dir, "target", "t.sqlite")
        copy = os.path.join(case_dir, "check.sqlite")
        for suffix in ("", "-journal", "-wal"):
            if os.path.exists(copy + suffix):
                os.remove(copy + suffix)
            if os.path.exists(db + suffix):
                shutil.copyfile(db + suffix, copy + suffix)
        return copy if os.path.exists(db) else None

    def read(self, soak, case_dir):
        db = self.sqlite_copy(case_dir)
        if db is None:
            return (0, 0, 0, 0)
        c = sqlite3.connect(db, timeout=30)
        try:
            if not c.execute("SELECT 1 FROM sqlite_master WHERE name = 't'").fetchall():
                return (0, 0, 0, 0)
            return tuple(int(x) for x in c.execute(f"SELECT {SIG_SQL} FROM t").fetchone())
        finally:
            c.close()

    def leftovers(self, soak, case_dir):
        c = sqlite3.connect(self.sqlite_copy(case_dir), timeout=30)
        try:
            tables = [r[0] for r in c.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
        finally:
            c.close()
        return [f"table {n}" for n in tables if n not in ("t", "sorbel_state")] + self.stray_files(case_dir, [r"t\.sqlite"])


class DuckdbCase(SqliteCase):
    sink_id = "snk.duckdb"

    def props(self, soak, case_dir):
        p = super().props(soak, case_dir)
        p["database"] = "target/t.duckdb"
        return p

    def read(self, soak, case_dir):
        db = os.path.join(case_dir, "target", "t.duckdb")
        if not os.path.exists(db):
            return (0, 0, 0, 0)
        # A copy: opening the file itself would replay (and remove) the write-ahead log the next run reads.
        copy = os.path.join(case_dir, "check.duckdb")
        for suffix in ("", ".wal"):
            if os.path.exists(db + suffix):
                shutil.copyfile(db + suffix, copy + suffix)
            elif os.path.exists(copy + suffix):
                os.remove(copy + suffix)
        try:
            have = soak.duck("SELECT count(*) FROM duckdb_tables() WHERE table_name = 't'", copy)
            if have.strip() == "0":
                return (0, 0, 0, 0)
            return soak.sig_of(soak.duck(f"SELECT {SIG_SQL} FROM t", copy))
        finally:
            for suffix in ("", ".wal"):
                if os.path.exists(copy + suffix):
                    os.remove(copy + suffix)

    def leftovers(self, soak, case_dir):
        db = os.path.join(case_dir, "target", "t.duckdb")
        copy = os.path.join(case_dir, "check.duckdb")
        shutil.copyfile(db, copy)
        if os.path.exists(db + ".wal"):
            shutil.copyfile(db + ".wal", copy + ".wal")
        try:
            tables = soak.duck("SELECT table_name FROM duckdb_tables()", copy).split()
        finally:
            for suffix in ("", ".wal"):
                if os.path.exists(copy + suffix):
                    os.remove(copy + suffix)
        return [f"table {n}" for n in tables if n != "t"] + self.stray_files(case_dir, [r"t\.duckdb", r"t\.duckdb\.wal"])


class PostgresCase(SqliteCase):
    sink_id = "snk.postgres"

    def setup(self, soak, case_dir):
        self.db = "soak_" + re.sub(r"[^a-z0-9]", "_", self.name.lower())
        soak.psql(f"CREATE DATABASE {self.db}")

    def props(self, soak, case_dir):
        p = {"host": "127.0.0.1", "port": soak.pg_port, "database": self.db, "username": "postgres", "tableName": "t",
             "mode": self.mode}
        if self.mode == "upsert":
            p["conflictColumns"] = ["id"]
        return p

    def read(self, soak, case_dir):
        if soak.psql("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tablename = 't'", self.db).strip() == "0":
            return (0, 0, 0, 0)
        return soak.sig_of(soak.psql(f"SELECT {SIG_SQL} FROM t", self.db))

    def leftovers(self, soak, case_dir):
        tables = soak.psql("SELECT schemaname || '.' || tablename FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', "
                           "'information_schema')", self.db).split()
        return [f"table {n}" for n in tables if n != "public.t"]


class MysqlCase(SqliteCase):
    sink_id = "snk.mysql"

    def setup(self, soak, case_dir):
        self.db = "soak_" + re.sub(r"[^a-z0-9]", "_", self.name.lower())
        soak.mysql(f"CREATE DATABASE {self.db}")

    def props(self, soak, case_dir):
        p = {"host": "127.0.0.1", "port": soak.my_port, "database": self.db, "username": "root", "tableName": "t",
             "mode": self.mode}
        if self.mode == "upsert":
            p["conflictColumns"] = ["id"]
        return p

    def read(self, soak, case_dir):
        if soak.mysql(f"SELECT count(*) FROM information_schema.tables WHERE table_schema = '{self.db}' AND table_name = 't'").strip() == "0":
            return (0, 0, 0, 0)
        return soak.sig_of(soak.mysql(f"SELECT {SIG_SQL} FROM t", self.db))

    def leftovers(self, soak, case_dir):
        tables = soak.mysql(f"SELECT table_name FROM information_schema.tables WHERE table_schema = '{self.db}'").split()
        return [f"table {n}" for n in tables if n != "t"]


class LakeCase(Case):
    """A lakehouse table appended to, read back through the runner's own reader of the format."""
    mode = "append"

    def __init__(self, name, rows, sink_id):
        super().__init__(name, rows)
        self.sink_id = sink_id

    def props(self, soak, case_dir):
        if self.sink_id == "snk.ducklake":
            return {"path": "target/lake.ducklake", "dataPath": "target/lake_data/", "tableName": "t", "mode": "append"}
        if self.sink_id == "snk.iceberg":
            return {"path": "target/ice", "mode": "append"}
        return {"path": "target/delta"}

    def source(self):
        if self.sink_id == "snk.ducklake":
            return ("src.ducklake", {"path": "../../target/lake.ducklake", "dataPath": "../../target/lake_data/", "tableName": "t"})
        if self.sink_id == "snk.iceberg":
            return ("src.iceberg", {"path": "../../target/ice"})
        return ("src.delta", {"path": "../../target/delta"})

    def read(self, soak, case_dir):
        marker = {"snk.ducklake": "target/lake.ducklake", "snk.iceberg": "target/ice", "snk.delta": "target/delta/_delta_log"}[self.sink_id]
        if not os.path.exists(os.path.join(case_dir, marker)):
            return (0, 0, 0, 0)
        # A copy of the table, so that reading it never repairs or sweeps what the killed run left.
        check = os.path.join(case_dir, "check")
        shutil.rmtree(check, ignore_errors=True)
        os.makedirs(os.path.join(check, "ws", "x"))
        shutil.copytree(os.path.join(case_dir, "target"), os.path.join(check, "target"), symlinks=True)
        p = soak.pipeline(os.path.join(check, "ws", "x"), "read", self.source(), "snk.parquet", {"path": "../../read.parquet"})
        wsdir = os.path.join(check, "ws", "x")
        r = subprocess.run([soak.runner, "--pipeline", p, "--duckdb", soak.duckdb], cwd=wsdir, env=soak.env_for(wsdir),
                           capture_output=True, text=True, timeout=600)
        if r.returncode != 0:
            raise RuntimeError(f"reading the table back failed: {(r.stdout + r.stderr).strip()[-500:]}")
        got = soak.sig_of(soak.duck(f"SELECT {SIG_SQL} FROM read_parquet('{check}/read.parquet')"))
        shutil.rmtree(check, ignore_errors=True)
        return got

    def leftovers(self, soak, case_dir):
        target = os.path.join(case_dir, "target")
        left = []
        if self.sink_id == "snk.iceberg":
            ice = os.path.join(target, "ice")
            meta = b"".join(open(f, "rb").read() for f in glob.glob(f"{ice}/metadata/*.avro"))
            for f in glob.glob(f"{ice}/data/**/*", recursive=True):
                if os.path.isfile(f) and os.path.basename(f).encode() not in meta:
                    left.append(os.path.relpath(f, case_dir) + " (in no manifest)")
        elif self.sink_id == "snk.delta":
            d = os.path.join(target, "delta")
            named = set()
            for f in glob.glob(f"{d}/_delta_log/*.json"):
                for line in open(f):
                    e = json.loads(line)
                    for k in ("add", "remove"):
                        if k in e:
                            named.add(urllib.request.url2pathname(e[k]["path"]))
            for f in glob.glob(f"{d}/**/*.parquet", recursive=True):
                if "_delta_log" not in f and os.path.relpath(f, d) not in named:
                    left.append(os.path.relpath(f, case_dir) + " (in no log entry)")
        else:
            copy = os.path.join(case_dir, "check.ducklake")
            shutil.copyfile(os.path.join(target, "lake.ducklake"), copy)
            try:
                named = soak.duck("SELECT path FROM ducklake_data_file UNION ALL SELECT path FROM ducklake_delete_file", copy).split()
            except RuntimeError:
                named = None
            finally:
                os.remove(copy)
            for f in glob.glob(f"{target}/lake_data/**/*", recursive=True):
                if os.path.isfile(f) and named is not None and not any(f.endswith(n) for n in named):
                    left.append(os.path.relpath(f, case_dir) + " (in no catalog row)")
        return left


class ObjectCase(Case):
    def __init__(self, name, rows, sink_id, store):
        super().__init__(name, rows)
        self.sink_id, self.store = sink_id, store

    def props(self, soak, case_dir):
        if self.store == "s3":
            p = {"path": "s3://soak/" + self.key(), "accessKey": "S3RVER", "secretKey": "S3RVER", "region": "us-east-1",
                 "endpoint": f"127.0.0.1:{soak.s3_port}", "urlStyle": "path", "useSsl": "false"}
            return p
        return {"path": "az://soak/" + self.key(), "connectionString": soak.az_conn}

    def key(self):
        return re.sub(r"[^a-z0-9]", "_", self.name.lower()) + ".parquet"

    def fetch(self, soak, case_dir):
        local = os.path.join(case_dir, "fetched.parquet")
        if self.store == "s3":
            found = [f for f in glob.glob(f"{soak.s3_folder}/soak/{self.key()}*") if f.endswith("._S3rver_object")]
            if not found:
                return None
            shutil.copyfile(found[0], local)
        else:
            if self.key() not in soak.blob("list", "soak").decode().split():
                return None
            open(local, "wb").write(soak.blob("get", "soak", self.key()))
        return local

    def read(self, soak, case_dir):
        f = self.fetch(soak, case_dir)
        if f is None:
            return (0, 0, 0, 0)
        return soak.sig_of(soak.duck(f"SELECT {SIG_SQL} FROM read_parquet('{f}')"))

    def leftovers(self, soak, case_dir):
        stem = re.sub(r"[^a-z0-9]", "_", self.name.lower())
        if self.store == "s3":
            names = [os.path.relpath(f, f"{soak.s3_folder}/soak") for f in glob.glob(f"{soak.s3_folder}/soak/**/*", recursive=True)
                     if f.endswith("._S3rver_object")]
            names = [n[: -len("._S3rver_object")] for n in names]
            uploads = glob.glob(f"{soak.s3_folder}/**/*multipart*", recursive=True)
            return [f"object {n}" for n in names if n.startswith(stem) and n != self.key()] + [f"upload {u}" for u in uploads]
        names = soak.blob("list", "soak").decode().split()
        left = [f"blob {n}" for n in names if n.startswith(stem) and n != self.key()]
        return left


class RedisCase(Case):
    sink_id = "snk.redis"

    def setup(self, soak, case_dir):
        soak.redis("-n", "3", "FLUSHDB")

    def props(self, soak, case_dir):
        return {"url": f"redis://127.0.0.1:{soak.redis_port}/3", "keyColumn": "key"}

    def read(self, soak, case_dir):
        # The keys, and how many hold each gen: a signature of the same shape as the tables'.
        lua = ("local n, ids, gens = 0, 0, 0 local cursor = '0' repeat local r = redis.call('SCAN', cursor, 'COUNT', 10000) "
               "cursor = r[1] for _, k in ipairs(r[2]) do local v = cjson.decode(redis.call('GET', k)) n = n + 1 "
               "ids = ids + v.id gens = gens + v.gen end until cursor == '0' return {n, tostring(ids), gens}")
        out = soak.redis("-n", "3", "EVAL", lua, "0").split()
        return (int(out[0]), int(out[1]), int(out[2]), int(out[0]))

    def check_after_kill(self, soak, case_dir, t):
        self.after_kill = self.read(soak, case_dir)
        return True, None  # Redis has no transaction: a stopped write leaves some keys new, as it says


class BrokerCase(Case):
    """A broker sink: every message the killed run and the next one published is counted by id."""

    def __init__(self, name, rows, sink_id):
        super().__init__(name, rows)
        self.sink_id = sink_id

    def setup(self, soak, case_dir):
        if self.sink_id == "snk.rabbit":
            soak.rabbit_api("PUT", "queues/%2f/soak", {"durable": True, "auto_delete": False})

    def props(self, soak, case_dir):
        if self.sink_id == "snk.nats":
            return {"urls": f"nats://127.0.0.1:{soak.nats_port}", "subject": "soak.rows"}
        return {"url": f"amqp://guest:guest@127.0.0.1:{soak.rabbit_port}", "exchange": "", "routingKey": "soak"}

    def before_try(self, soak, case_dir, t):
        super().before_try(soak, case_dir, t)
        if self.sink_id == "snk.nats":
            self.sub = NatsCounter(soak.nats_port, "soak.rows")

    def drained(self, soak):
        if self.sink_id == "snk.nats":
            return self.sub.finish()
        # The queue's depth, once it holds still.
        last, still = None, 0
        for _ in range(600):
            q = soak.rabbit_api("GET", "queues/%2f/soak")
            n = q.get("messages", 0) if q else 0
            still = still + 1 if n == last else 0
            last = n
            if still >= 12 and (n or still >= 40):
                break
            time.sleep(0.5)
        soak.rabbit_api("DELETE", "queues/%2f/soak/contents")
        return {"messages": last}

    def check_after_kill(self, soak, case_dir, t):
        return True, None

    def after_next(self, soak, case_dir, t, killed):
        seen = self.drained(soak)
        n = self.rows
        if t == 0:
            if seen["messages"] != n:
                raise RuntimeError(f"{self.name}: the clean run delivered {seen['messages']} messages, not {n}")
            return True, None
        record = soak.receipt(case_dir, killed["run_id"]) if killed["run_id"] else None
        if not killed["landed"] or (record and record.get("status") == "ok"):
            n *= 2  # the run had ended (or recorded its end) before the kill: two whole runs, each delivering every row
        twice = seen["messages"] - n
        if twice < 0:
            return False, f"only {seen['messages']} of {n} messages arrived"
        if "distinct" in seen and seen["distinct"] != self.rows:
            return False, f"{seen['distinct']} distinct rows of {self.rows} arrived"
        if twice > 0:
            words = json.dumps(record) if record else ""
            if not re.search(r"twice|again|may have|partial|delivered", words):
                said = {k: record[k] for k in ("state", "status", "nodes", "error", "message", "notes") if k in record} if record else "no record"
                return False, (f"{twice} of {self.rows} messages delivered twice, and the killed run's record does not say "
                               f"it may have delivered any: {json.dumps(said)[:300]}")
        return True, None


class NatsCounter:
    """A plain NATS subscriber in a thread: counts the messages on a subject and their ids."""

    def __init__(self, port, subject):
        import threading
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.sock.recv(4096)  # INFO
        self.sock.sendall(f"CONNECT {{\"verbose\":false}}\r\nSUB {subject} 1\r\nPING\r\n".encode())
        self.ids = {}
        self.count = 0
        self.last = time.time()
        self.stop = False
        buf = b""
        while b"PONG" not in buf:
            buf += self.sock.recv(4096)
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        buf = b""
        self.sock.settimeout(0.5)
        while not self.stop:
            try:
                data = self.sock.recv(1 << 20)
            except socket.timeout:
                continue
            if not data:
                return
            buf += data
            while True:
                end = buf.find(b"\r\n")
                if end < 0:
                    break
                head = buf[:end].split()
                if head and head[0] == b"MSG":
                    size = int(head[-1])
                    if len(buf) < end + 2 + size + 2:
                        break
                    payload = buf[end + 2: end + 2 + size]
                    buf = buf[end + 2 + size + 2:]
                    m = re.search(rb'"id"\s*:\s*(\d+)', payload)
                    if m:
                        i = int(m.group(1))
                        self.ids[i] = self.ids.get(i, 0) + 1
                    self.count += 1
                    self.last = time.time()
                else:
                    if head and head[0] == b"PING":
                        self.sock.sendall(b"PONG\r\n")
                    buf = buf[end + 2:]

    def finish(self):
        while time.time() - self.last < 1.0:
            time.sleep(0.2)
        self.stop = True
        self.thread.join()
        self.sock.close()
        return {"messages": self.count, "distinct": len(self.ids)}


class IncrementalCase(Case):
    """An incremental pipeline (a mark on id) appending to SQLite or PostgreSQL: each try adds a
    batch to the source; after the next run the target holds every source row exactly once."""
    mode = "append"
    pipe_name = "incr"

    def __init__(self, name, rows, inner):
        super().__init__(name, rows)
        self.inner = inner

    def setup(self, soak, case_dir):
        self.inner.setup(soak, case_dir)

    def batch(self, t):
        return [(t * self.rows, (t + 1) * self.rows, 1)]

    def before_try(self, soak, case_dir, t):
        soak.rows_file(os.path.join(case_dir, "in.parquet"), [(0, (t + 1) * self.rows, 1)])
        soak.pipeline(case_dir, self.pipe_name, ("src.parquet", {"path": "in.parquet"}), self.inner.sink_id,
                      self.inner.props(soak, case_dir), incremental="id")

    def read(self, soak, case_dir):
        return self.inner.read(soak, case_dir)

    def after_next(self, soak, case_dir, t, killed):
        got = self.read(soak, case_dir)
        want = self.applied(t)
        ok = got == signature(want)
        note = None
        if not ok:
            note = f"{self.describe(got)}, not each of the source's {len(range(0, (t + 1) * self.rows))} rows once {self.describe(signature(want))}"
            if killed and killed["run_id"]:
                record = soak.receipt(case_dir, killed["run_id"])
                if record:
                    note += f"; the killed run's record: status {record.get('status')}, nodes {json.dumps(record.get('nodes'))[:120]}"
        if not ok:
            twice = sorted(want + self.batch(t))
            if got == signature(twice):
                note += ": the batch landed twice"
                want = twice
            else:
                self.lost = True
        self.state = want
        return ok, note

    def leftovers(self, soak, case_dir):
        return self.inner.leftovers(soak, case_dir)


# --- the run -------------------------------------------------------------------------------------
def cases(args):
    n = args.rows
    db = args.db_rows
    out = [
        FileCase("snk.parquet", n, "snk.parquet", "parquet", False),
        FileCase("snk.csv", n, "snk.csv", "csv", False),
        FileCase("snk.parquet partitioned", n, "snk.parquet", "parquet", True),
        FileCase("snk.csv partitioned", n, "snk.csv", "csv", True),
        ShapefileCase("snk.spatial shapefile", args.shape_rows),
        SqliteCase("snk.sqlite overwrite", db, "overwrite"),
        SqliteCase("snk.sqlite append", db, "append"),
        SqliteCase("snk.sqlite upsert", args.sqlite_upsert_rows, "upsert"),
        DuckdbCase("snk.duckdb overwrite", n, "overwrite"),
        DuckdbCase("snk.duckdb append", n, "append"),
        PostgresCase("snk.postgres overwrite", db, "overwrite"),
        PostgresCase("snk.postgres append", db, "append"),
        PostgresCase("snk.postgres upsert", db, "upsert"),
        MysqlCase("snk.mysql overwrite", db, "overwrite"),
        MysqlCase("snk.mysql append", db, "append"),
        MysqlCase("snk.mysql upsert", db, "upsert"),
        LakeCase("snk.ducklake append", db, "snk.ducklake"),
        LakeCase("snk.iceberg append", db, "snk.iceberg"),
        LakeCase("snk.delta append", db, "snk.delta"),
        ObjectCase("snk.s3 s3rver", n, "snk.s3", "s3"),
        ObjectCase("snk.parquet s3 path", n, "snk.parquet", "s3"),
        ObjectCase("snk.azureblob azurite", n, "snk.azureblob", "az"),
        RedisCase("snk.redis", args.broker_rows),
        BrokerCase("snk.nats", args.broker_rows, "snk.nats"),
        BrokerCase("snk.rabbit", args.rabbit_rows, "snk.rabbit"),
        IncrementalCase("incremental snk.sqlite", db // 4, SqliteCase("inc sqlite", db, "append")),
        IncrementalCase("incremental snk.postgres", db // 4, PostgresCase("inc postgres", db, "append")),
    ]
    if args.only:
        out = [c for c in out if re.search(args.only, c.name)]
    return out


def needs(case):
    s = getattr(case, "sink_id", "")
    inner = getattr(case, "inner", None)
    if inner is not None:
        s = inner.sink_id
    store = getattr(case, "store", "")
    return {"snk.postgres": "postgres", "snk.mysql": "mariadb", "snk.redis": "redis", "snk.nats": "nats",
            "snk.rabbit": "rabbit"}.get(s) or {"s3": "s3rver", "az": "azurite"}.get(store)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--tries", type=int, default=10)
    ap.add_argument("--seed", type=int, default=84)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--rows", type=int, default=400000, help="rows of the file, DuckDB and object-store sinks")
    ap.add_argument("--db-rows", type=int, default=200000, help="rows of the database and lakehouse sinks")
    ap.add_argument("--sqlite-upsert-rows", type=int, default=10000,
                    help="rows of the SQLite upsert, whose table the sink creates without an index on the key")
    ap.add_argument("--shape-rows", type=int, default=100000)
    ap.add_argument("--broker-rows", type=int, default=100000)
    ap.add_argument("--rabbit-rows", type=int, default=20000)
    ap.add_argument("--only", help="a regular expression of the sink kinds to soak")
    ap.add_argument("--evidence", type=int, default=3, help="faults printed per sink kind")
    ap.add_argument("--keep", action="store_true", help="keep the private folder")
    ap.add_argument("--json", help="write the figures to this file")
    args = ap.parse_args()
    soak = Soak(args)
    chosen = cases(args)
    print(f"soak: {args.tries} tries per sink kind, seed {args.seed}, runner {soak.runner}, folder {soak.work}", flush=True)
    try:
        wanted = {needs(c) for c in chosen} - {None}
        for server in ("postgres", "mariadb", "redis", "nats", "s3rver", "azurite", "rabbit"):
            if server in wanted:
                getattr(soak, "start_" + server)()
        for c in chosen:
            try:
                soak.soak(c)
            except Exception as e:
                print(f"{c.name:<28} not soaked: {e}", flush=True)
                soak.results.append({"sink": c.name, "error": str(e)})
    finally:
        soak.stop_servers()
        if args.json:
            json.dump(soak.results, open(args.json, "w"), indent=1)
        if not args.keep:
            shutil.rmtree(soak.work, ignore_errors=True)
        else:
            print(f"soak: kept {soak.work}")
    faults = sum(len(r.get("faults", [])) for r in soak.results)
    print(f"soak: {faults} fault(s) in {len(soak.results)} sink kind(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
