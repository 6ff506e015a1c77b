#pragma once
// Stand-in external components for the conformance suite: one Python program whose faults are
// switched on by name, installed with its manifest under <workspace>/components/<dir>/.

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace sorbel::testing_util {

// Switches, each one fault:
//   init-error     initialize exits 3 with a message on standard error
//   init-writes    initialize writes the file its "output" property names
//   invent         the output holds one row whatever the input
//   no-output      answers ok without writing its output
//   ok-on-missing  answers ok when its input file does not exist
//   hang           sleeps past any limit when its input file does not exist
//   bad-reject     writes a reject file that is not Parquet
//   bad-hash       declares its artifact with the hash of other content
// With none it is a well-behaved filter: the output is the input (a source: 4 rows), rows with
// id above 8 also go to the reject file, and it declares one artifact with its true hash.
inline constexpr const char* kConformanceComponentBody = R"PY(
import hashlib, json, os, subprocess, sys, time
req = json.loads(sys.stdin.readline())
def answer(obj):
    print("working...")
    print(json.dumps(obj), flush=True)
    sys.exit(0)
if req["phase"] == "initialize":
    if "init-error" in MODE:
        print("cannot load the model file\nsecond line", file=sys.stderr)
        sys.exit(3)
    if "init-writes" in MODE:
        open(req["properties"]["output"], "w").write("x")
    answer({"ok": True})
src = req["inputs"].get("main")
if src is not None and not os.path.exists(src):
    if "hang" in MODE:
        time.sleep(120)
    if "ok-on-missing" in MODE:
        answer({"ok": True, "rows": 0})
    print("input " + src + " is missing", file=sys.stderr)
    sys.exit(2)
query = "SELECT range::BIGINT AS id, 'made' AS name FROM range(1, 5)" if src is None else "SELECT * FROM read_parquet('%s')" % src
if "invent" in MODE:
    query = "SELECT 1::BIGINT AS id, 'x' AS name"
sql = ""
if "no-output" not in MODE:
    sql += "COPY (%s) TO '%s' (FORMAT PARQUET);" % (query, req["output"])
if "bad-reject" in MODE:
    open(req["reject"], "w").write("not parquet")
elif src is not None:
    sql += "COPY (SELECT * FROM (%s) WHERE id > 8) TO '%s' (FORMAT PARQUET);" % (query, req["reject"])
if sql:
    subprocess.run([DUCKDB, "-c", sql], check=True)
os.makedirs(req["artifactDir"], exist_ok=True)
open(os.path.join(req["artifactDir"], "report.txt"), "w").write("done")
digest = hashlib.sha256(b"other" if "bad-hash" in MODE else b"done").hexdigest()
answer({"ok": True, "artifacts": [{"uri": "report.txt", "hash": digest}]})
)PY";

// Installs the stand-in as component `id` in <workspace>/components/<dir>/ with `faults`
// switched on. `manifest_extra` members are merged into the manifest; "timeoutSecs" goes into
// its runtime. The stand-in writes Parquet through the DuckDB program `duckdb`.
inline void install_conformance_component(const std::filesystem::path& workspace, const std::string& dir,
                                          const std::string& id, const std::set<std::string>& faults,
                                          const std::filesystem::path& duckdb,
                                          const nlohmann::ordered_json& manifest_extra = nlohmann::ordered_json::object()) {
  const std::filesystem::path folder = workspace / "components" / dir;
  std::filesystem::create_directories(folder);
  nlohmann::ordered_json mode = nlohmann::ordered_json::array();
  for (const std::string& fault : faults) mode.push_back(fault);
  std::ofstream(folder / "main.py") << "MODE = " << mode.dump() << "\nDUCKDB = "
                                    << nlohmann::ordered_json(duckdb.string()).dump() << "\n"
                                    << kConformanceComponentBody;
  nlohmann::ordered_json manifest{{"id", id},
                                  {"version", "0.3.1"},
                                  {"runtime", {{"command", {"/usr/bin/python3", "main.py"}}, {"timeoutSecs", 30}}}};
  for (const auto& [key, value] : manifest_extra.items()) {
    if (key == "timeoutSecs") manifest["runtime"][key] = value;
    else manifest[key] = value;
  }
  std::ofstream(folder / "sorbel-component.json") << manifest.dump(2);
}

// The ports of a filter (one input, one output) and of a source (one output).
inline nlohmann::ordered_json filter_ports() {
  return nlohmann::ordered_json{{"inputs", {{{"name", "main"}}}}, {"outputs", {{{"name", "main"}}}}};
}
inline nlohmann::ordered_json source_ports() {
  return nlohmann::ordered_json{{"outputs", {{{"name", "main"}}}}};
}

}  // namespace sorbel::testing_util
