#!/usr/bin/python3
"""A stand-in for an Iceberg REST catalog, for the tests: no REST catalog server is packaged for
this machine, so this one follows the REST catalog's OpenAPI document for the routes the engine
and iceberg-js use: configuration, OAuth2 client-credentials tokens, namespaces, and tables
(create, load, commit with requirements and updates, drop). Each committed version of a table's
metadata is written as a file beside the table's data (metadata/v{n}.metadata.json, and
version-hint.text, so that a reader of table folders finds it too), in the warehouse folder given.

  rest_catalog_stand_in.py WAREHOUSE_DIR PORT_FILE [--token T] [--client ID:SECRET]
                           [--location-prefix P]

It listens on 127.0.0.1 at a free port, which it writes to PORT_FILE once ready. With --token
every catalog route wants "Authorization: Bearer T"; with --client, /v1/oauth/tokens hands T
out for those client credentials. --location-prefix gives table locations under P (an
s3://bucket/path, say) instead of file:// locations in WAREHOUSE_DIR; their metadata files then
go to WAREHOUSE_DIR all the same. Test controls (not part of the protocol): POST
/stand-in/fail-next-commit {"status": 409 or 500} answers the next commit so; GET
/stand-in/requests lists the requests seen (method, path, whether they were signed in).
"""
import json
import os
import sys
import threading
import time
import urllib.parse
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ARGS = sys.argv[1:]
WAREHOUSE = os.path.abspath(ARGS[0])
PORT_FILE = ARGS[1]
TOKEN = None
CLIENT = None
LOCATION_PREFIX = None
i = 2
while i < len(ARGS):
    if ARGS[i] == "--token":
        TOKEN = ARGS[i + 1]
    elif ARGS[i] == "--client":
        CLIENT = tuple(ARGS[i + 1].split(":", 1))
    elif ARGS[i] == "--location-prefix":
        LOCATION_PREFIX = ARGS[i + 1].rstrip("/")
    i += 2

LOCK = threading.Lock()
NAMESPACES = {}  # name -> properties
TABLES = {}  # (namespace, name) -> {"metadata": dict, "location": str, "version": int}
REQUESTS = []
FAIL_NEXT_COMMIT = []


class Refusal(Exception):
    def __init__(self, status, kind, message):
        super().__init__(message)
        self.status, self.kind, self.message = status, kind, message


def now_ms():
    return int(time.time() * 1000)


def write_metadata(ns, name, metadata, version):
    folder = os.path.join(WAREHOUSE, ns, name, "metadata")
    os.makedirs(folder, exist_ok=True)
    file = os.path.join(folder, "v%d.metadata.json" % version)
    with open(file, "w") as f:
        json.dump(metadata, f, indent=2)
    with open(os.path.join(folder, "version-hint.text"), "w") as f:
        f.write(str(version))
    return file


def table_location(ns, name):
    if LOCATION_PREFIX:
        return "%s/%s/%s" % (LOCATION_PREFIX, ns, name)
    return "file://" + os.path.join(WAREHOUSE, ns, name)


def metadata_location(ns, name, file):
    if LOCATION_PREFIX:
        return "%s/%s/%s/metadata/%s" % (LOCATION_PREFIX, ns, name, os.path.basename(file))
    return "file://" + file


def new_table_metadata(ns, request):
    schema = dict(request["schema"])
    schema["schema-id"] = 0
    fields = schema.get("fields", [])
    spec = request.get("partition-spec") or {"fields": []}
    spec = {"spec-id": 0, "fields": spec.get("fields", [])}
    order = request.get("write-order") or {"fields": []}
    order = {"order-id": 0 if not order.get("fields") else 1, "fields": order.get("fields", [])}
    properties = dict(request.get("properties") or {})
    version = int(properties.pop("format-version", "2"))
    return {
        "format-version": version,
        "table-uuid": str(uuid.uuid4()),
        "location": request.get("location") or table_location(ns, request["name"]),
        "last-sequence-number": 0,
        "last-updated-ms": now_ms(),
        "last-column-id": max([f["id"] for f in fields] or [0]),
        "current-schema-id": 0,
        "schemas": [schema],
        "default-spec-id": 0,
        "partition-specs": [spec],
        "last-partition-id": max([f.get("field-id", 999) for f in spec["fields"]] or [999]),
        "default-sort-order-id": order["order-id"],
        "sort-orders": [order] if order["order-id"] == 0 else [{"order-id": 0, "fields": []}, order],
        "properties": properties,
        "current-snapshot-id": -1,
        "refs": {},
        "snapshots": [],
        "snapshot-log": [],
        "metadata-log": [],
    }


def check_requirement(table, requirement):
    kind = requirement.get("type")
    metadata = table["metadata"] if table else None
    if kind == "assert-create":
        if table:
            raise Refusal(409, "CommitFailedException", "Requirement failed: table already exists")
        return
    if not table:
        raise Refusal(404, "NoSuchTableException", "Table does not exist")
    if kind == "assert-table-uuid":
        if metadata["table-uuid"] != requirement.get("uuid"):
            raise Refusal(409, "CommitFailedException", "Requirement failed: UUID does not match")
    elif kind == "assert-ref-snapshot-id":
        ref = metadata.get("refs", {}).get(requirement["ref"])
        wanted = requirement.get("snapshot-id")
        if (ref is None and wanted is not None) or (ref is not None and ref["snapshot-id"] != wanted):
            raise Refusal(409, "CommitFailedException", "Requirement failed: %s has changed" % requirement["ref"])
    elif kind in ("assert-current-schema-id", "assert-last-assigned-field-id", "assert-last-assigned-partition-id",
                  "assert-default-spec-id", "assert-default-sort-order-id"):
        key = {"assert-current-schema-id": ("current-schema-id", "current-schema-id"),
               "assert-last-assigned-field-id": ("last-column-id", "last-assigned-field-id"),
               "assert-last-assigned-partition-id": ("last-partition-id", "last-assigned-partition-id"),
               "assert-default-spec-id": ("default-spec-id", "default-spec-id"),
               "assert-default-sort-order-id": ("default-sort-order-id", "default-sort-order-id")}[kind]
        if metadata.get(key[0]) != requirement.get(key[1]):
            raise Refusal(409, "CommitFailedException", "Requirement failed: %s has changed" % key[0])
    else:
        raise Refusal(400, "BadRequestException", "Unknown requirement: %s" % kind)


def apply_update(metadata, update, state):
    action = update.get("action")
    if action == "assign-uuid":
        metadata["table-uuid"] = update["uuid"]
    elif action == "upgrade-format-version":
        metadata["format-version"] = update["format-version"]
    elif action == "add-schema":
        schema = dict(update["schema"])
        schema["schema-id"] = max(s["schema-id"] for s in metadata["schemas"]) + 1
        metadata["schemas"].append(schema)
        metadata["last-column-id"] = max([metadata["last-column-id"]] + [f["id"] for f in schema["fields"]])
        state["last-schema"] = schema["schema-id"]
    elif action == "set-current-schema":
        sid = update["schema-id"]
        metadata["current-schema-id"] = state.get("last-schema") if sid == -1 else sid
    elif action == "add-spec":
        spec = dict(update["spec"])
        spec["spec-id"] = max(s["spec-id"] for s in metadata["partition-specs"]) + 1
        metadata["partition-specs"].append(spec)
        state["last-spec"] = spec["spec-id"]
    elif action == "set-default-spec":
        sid = update["spec-id"]
        metadata["default-spec-id"] = state.get("last-spec") if sid == -1 else sid
    elif action == "add-sort-order":
        order = dict(update["sort-order"])
        order["order-id"] = max(o["order-id"] for o in metadata["sort-orders"]) + 1
        metadata["sort-orders"].append(order)
        state["last-order"] = order["order-id"]
    elif action == "set-default-sort-order":
        oid = update["sort-order-id"]
        metadata["default-sort-order-id"] = state.get("last-order") if oid == -1 else oid
    elif action == "add-snapshot":
        snapshot = update["snapshot"]
        if any(s["snapshot-id"] == snapshot["snapshot-id"] for s in metadata["snapshots"]):
            raise Refusal(400, "BadRequestException", "Snapshot already exists")
        metadata["snapshots"].append(snapshot)
        metadata["last-sequence-number"] = max(metadata["last-sequence-number"], snapshot.get("sequence-number", 0))
    elif action == "set-snapshot-ref":
        sid = update["snapshot-id"]
        if not any(s["snapshot-id"] == sid for s in metadata["snapshots"]):
            raise Refusal(400, "BadRequestException", "No such snapshot: %d" % sid)
        metadata.setdefault("refs", {})[update["ref-name"]] = {"snapshot-id": sid, "type": update["type"]}
        if update["ref-name"] == "main":
            metadata["current-snapshot-id"] = sid
            metadata.setdefault("snapshot-log", []).append({"timestamp-ms": now_ms(), "snapshot-id": sid})
    elif action == "remove-snapshots":
        metadata["snapshots"] = [s for s in metadata["snapshots"] if s["snapshot-id"] not in update["snapshot-ids"]]
    elif action == "set-location":
        metadata["location"] = update["location"]
    elif action == "set-properties":
        metadata.setdefault("properties", {}).update(update["updates"])
    elif action == "remove-properties":
        for key in update["removals"]:
            metadata.setdefault("properties", {}).pop(key, None)
    else:
        raise Refusal(400, "BadRequestException", "Unknown update: %s" % action)


def load_result(ns, name, table):
    return {"metadata-location": table["location"], "metadata": table["metadata"], "config": {}}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=None):
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def refuse(self, status, kind, message):
        self.answer(status, {"error": {"message": message, "type": kind, "code": status}})

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def signed_in(self):
        if TOKEN is None:
            return True
        return self.headers.get("Authorization") == "Bearer " + TOKEN

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        parts = [urllib.parse.unquote(p) for p in url.path.split("/") if p]
        query = urllib.parse.parse_qs(url.query)
        raw = self.body()
        with LOCK:
            REQUESTS.append({"method": self.command, "path": url.path, "signed": self.signed_in() if TOKEN else None})
        if parts[:1] == ["stand-in"]:
            if parts[1:] == ["fail-next-commit"] and self.command == "POST":
                FAIL_NEXT_COMMIT.append(json.loads(raw)["status"])
                return self.answer(204)
            if parts[1:] == ["requests"]:
                with LOCK:
                    return self.answer(200, REQUESTS)
            return self.refuse(404, "NotFoundException", "no such control")
        if parts[:1] != ["v1"]:
            return self.refuse(404, "NotFoundException", "Unknown route")
        if parts[1:] == ["oauth", "tokens"] and self.command == "POST":
            form = urllib.parse.parse_qs(raw.decode())
            given = (form.get("client_id", [""])[0], form.get("client_secret", [""])[0])
            if form.get("grant_type", [""])[0] != "client_credentials" or CLIENT is None or given != CLIENT:
                return self.answer(401, {"error": "invalid_client", "error_description": "unknown client"})
            return self.answer(200, {"access_token": TOKEN, "token_type": "bearer", "expires_in": 3600,
                                     "issued_token_type": "urn:ietf:params:oauth:token-type:access_token"})
        if not self.signed_in():
            return self.refuse(401, "NotAuthorizedException", "Not signed in")
        if parts[1:] == ["config"] and self.command == "GET":
            warehouse = query.get("warehouse", [""])[0]
            return self.answer(200, {"defaults": {}, "overrides": {"prefix": warehouse} if warehouse else {}})
        rest = parts[1:]
        if rest and rest[0] != "namespaces":
            rest = rest[1:]  # the prefix
        try:
            with LOCK:
                return self.route(rest, raw)
        except Refusal as r:
            return self.refuse(r.status, r.kind, r.message)
        except (KeyError, ValueError, TypeError) as e:
            return self.refuse(400, "BadRequestException", "Malformed request: %s" % e)

    def route(self, rest, raw):
        method = self.command
        if rest == ["namespaces"]:
            if method == "GET":
                return self.answer(200, {"namespaces": [[n] for n in sorted(NAMESPACES)]})
            if method == "POST":
                request = json.loads(raw)
                name = ".".join(request["namespace"])
                if name in NAMESPACES:
                    raise Refusal(409, "AlreadyExistsException", "Namespace already exists: %s" % name)
                NAMESPACES[name] = request.get("properties") or {}
                return self.answer(200, {"namespace": request["namespace"], "properties": NAMESPACES[name]})
        if len(rest) == 2 and rest[0] == "namespaces":
            ns = rest[1].replace("\x1f", ".")
            if ns not in NAMESPACES:
                raise Refusal(404, "NoSuchNamespaceException", "Namespace does not exist: %s" % ns)
            if method in ("GET", "HEAD"):
                return self.answer(200, {"namespace": [ns], "properties": NAMESPACES[ns]})
            if method == "DELETE":
                del NAMESPACES[ns]
                return self.answer(204)
        if len(rest) >= 3 and rest[0] == "namespaces" and rest[2] == "tables":
            ns = rest[1].replace("\x1f", ".")
            if ns not in NAMESPACES:
                raise Refusal(404, "NoSuchNamespaceException", "Namespace does not exist: %s" % ns)
            if len(rest) == 3:
                if method == "GET":
                    return self.answer(200, {"identifiers": [{"namespace": [n], "name": t} for (n, t) in sorted(TABLES) if n == ns]})
                if method == "POST":
                    request = json.loads(raw)
                    key = (ns, request["name"])
                    if key in TABLES:
                        raise Refusal(409, "AlreadyExistsException", "Table already exists: %s.%s" % key)
                    metadata = new_table_metadata(ns, request)
                    file = write_metadata(ns, request["name"], metadata, 1)
                    TABLES[key] = {"metadata": metadata, "location": metadata_location(ns, request["name"], file), "version": 1}
                    return self.answer(200, load_result(ns, request["name"], TABLES[key]))
            if len(rest) == 4:
                key = (ns, rest[3])
                table = TABLES.get(key)
                if method in ("GET", "HEAD"):
                    if not table:
                        raise Refusal(404, "NoSuchTableException", "Table does not exist: %s.%s" % key)
                    return self.answer(200, load_result(ns, rest[3], table))
                if method == "DELETE":
                    if not table:
                        raise Refusal(404, "NoSuchTableException", "Table does not exist: %s.%s" % key)
                    del TABLES[key]
                    return self.answer(204)
                if method == "POST":
                    return self.commit(ns, rest[3], table, json.loads(raw))
        raise Refusal(404, "NotFoundException", "Unknown route")

    def commit(self, ns, name, table, request):
        if FAIL_NEXT_COMMIT:
            status = FAIL_NEXT_COMMIT.pop(0)
            kind = "CommitFailedException" if status == 409 else "CommitStateUnknownException"
            raise Refusal(status, kind, "the stand-in was told to answer this commit with %d" % status)
        for requirement in request["requirements"]:
            check_requirement(table, requirement)
        if not table:
            raise Refusal(404, "NoSuchTableException", "Table does not exist: %s.%s" % (ns, name))
        metadata = json.loads(json.dumps(table["metadata"]))
        state = {}
        for update in request["updates"]:
            apply_update(metadata, update, state)
        metadata.setdefault("metadata-log", []).append({"timestamp-ms": table["metadata"]["last-updated-ms"],
                                                        "metadata-file": table["location"]})
        metadata["last-updated-ms"] = now_ms()
        version = table["version"] + 1
        file = write_metadata(ns, name, metadata, version)
        TABLES[(ns, name)] = {"metadata": metadata, "location": metadata_location(ns, name, file), "version": version}
        return self.answer(200, {"metadata-location": TABLES[(ns, name)]["location"], "metadata": metadata})

    do_GET = do_POST = do_DELETE = do_HEAD = handle_any


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(PORT_FILE + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(PORT_FILE + ".tmp", PORT_FILE)
server.serve_forever()
