// Drives sorbel-mcp with the official MCP TypeScript SDK over stdio, as an agent's host would,
// and prints what the client saw as one JSON object for the C++ test to check.
//
//   node sdk_client.mjs <test-tools folder> <sorbel-mcp> <duckdb> [<workspace>]
//
// The test-tools folder is the one `npm ci` filled from tests/tools/package-lock.json.
import path from "node:path";
import { pathToFileURL } from "node:url";

const [toolsDir, serverBin, duckdbBin, runWorkspace] = process.argv.slice(2);
const sdk = path.join(toolsDir, "node_modules", "@modelcontextprotocol", "sdk", "dist", "esm");
const { Client } = await import(pathToFileURL(path.join(sdk, "client", "index.js")).href);
const { StdioClientTransport } = await import(pathToFileURL(path.join(sdk, "client", "stdio.js")).href);

// With a workspace: a run of the pipeline file the test wrote there (pipelines/orders.json), the
// tail of its run log, and a run of a native step (xf.jq) over the workspace's in.csv.
async function runScenario(client, workspace) {
  const answer = (r) => (r.isError ? { isError: true, text: r.content[0].text } : JSON.parse(r.content[0].text));
  // Asked for progress, the run reports stages done of stages; a client that resets its timeout
  // on progress keeps waiting.
  const progress = [];
  wire.progress = progress;
  const run = answer(await client.callTool({
    name: "run_pipeline",
    arguments: { path: path.join(workspace, "pipelines", "orders.json"), workspace },
  }, undefined, { onprogress: () => {}, resetTimeoutOnProgress: true }));
  wire.progress = null;
  // A run that fails, and a target the pipeline lacks, are errors whose text comes first.
  const firstLine = (r) => ({ isError: r.isError ?? false, firstLine: r.content[0].text.split("\n")[0] });
  const failedRun = firstLine(await client.callTool({
    name: "run_pipeline",
    arguments: { path: path.join(workspace, "pipelines", "broken.json"), workspace },
  }));
  const unknownTarget = firstLine(await client.callTool({
    name: "run_pipeline",
    arguments: { path: path.join(workspace, "pipelines", "orders.json"), workspace, target: "ghost" },
  }));
  const logs = answer(await client.callTool({
    name: "read_run_logs",
    arguments: { workspace, pipelineName: "orders", tail: 1 },
  }));
  const jqPipeline = {
    name: "jq",
    nodes: [
      { id: "src", type: "source", position: { x: 0, y: 0 },
        data: { label: "In", componentId: "src.csv", properties: { path: path.join(workspace, "in.csv") } } },
      { id: "step", type: "transform", position: { x: 1, y: 0 },
        data: { label: "Step", componentId: "xf.jq", properties: { column: "doc", filter: ".a + 1", outputColumn: "n" } } },
    ],
    edges: [{ id: "e1", source: "src", target: "step" }],
  };
  const jq = answer(await client.callTool({ name: "run_pipeline", arguments: { pipeline: jqPipeline, target: "step" } }));
  // One stage that runs longer than the client waits without news: the progress sent while it
  // runs keeps the call alive.
  const slowProgress = [];
  wire.progress = slowProgress;
  let slow;
  try {
    slow = answer(await client.callTool({
      name: "run_pipeline",
      arguments: { path: path.join(workspace, "pipelines", "slow.json"), workspace },
    }, undefined, { onprogress: () => {}, resetTimeoutOnProgress: true, timeout: 3000 }));
  } catch (e) {
    slow = { isError: true, text: String(e) };
  }
  wire.progress = null;
  return {
    run: run.isError ? run : { status: run.status, rows: run.nodes?.gen?.rows, previewRows: run.preview?.[0]?.rows?.length },
    progress,
    failedRun,
    unknownTarget,
    logs: logs.isError ? logs : { lineCount: logs.lineCount, runId: logs.entries?.[0]?.run_id ?? null },
    jq: jq.isError ? jq : { status: jq.status, columns: jq.preview?.find((p) => p.node_id === "step")?.columns, error: jq.error ?? null },
    slow: slow.isError ? slow : { status: slow.status },
    slowProgress,
  };
}

// The stdio transport passes only a minimal environment to the server.
const transport = new StdioClientTransport({
  command: serverBin,
  args: [],
  env: { SORBEL_DUCKDB_BIN: duckdbBin },
  stderr: "pipe",
});
let serverStderr = "";
transport.stderr?.on("data", (d) => { serverStderr += d.toString(); });
// create_pipeline in a fresh workspace, then validate_pipeline, list_pipelines and read_pipeline
// on the file it wrote.
async function pipelineFileScenario(client, workspace) {
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return { isError: r.isError, value: r.isError ? r.content[0].text : JSON.parse(r.content[0].text) };
  };
  const node = (id, type, label, componentId, file) =>
    ({ id, type, position: { x: 0, y: 0 }, data: { label, componentId, properties: { path: file } } });
  const pipeline = {
    nodes: [node("src", "source", "In", "src.csv", "in.csv"), node("out", "sink", "Out", "snk.csv", "out.csv")],
    edges: [{ id: "e1", source: "src", target: "out", sourceHandle: "main", targetHandle: "main" }],
  };
  const created = await call("create_pipeline", { workspace, name: "Daily Orders", id: "daily", pipeline });
  const file = created.value.path;
  const validated = await call("validate_pipeline", { path: file });
  const listed = await call("list_pipelines", { directory: path.join(workspace, "pipelines") });
  const listedByWorkspace = await call("list_pipelines", { workspace });
  const read = await call("read_pipeline", { path: file });
  // Two misspelt properties: both are told, each with its suggestion.
  const typos = JSON.parse(JSON.stringify(pipeline));
  typos.nodes[0].data.properties.hasHeadr = true;
  typos.nodes[1].data.properties.delimeter = ";";
  const misspelt = await call("validate_pipeline", { pipeline: typos });
  return {
    created: { isError: created.isError, relativePath: path.relative(workspace, file), value: created.value },
    validated: { isError: validated.isError, ok: validated.value.ok, stageCount: validated.value.stageCount },
    listed: { isError: listed.isError, count: listed.value.count, first: listed.value.pipelines[0] },
    read: { isError: read.isError, name: read.value.name, id: read.value.id, nodes: read.value.nodes.length },
    listedByWorkspace: { isError: listedByWorkspace.isError, count: listedByWorkspace.value.count },
    misspelt: { isError: misspelt.isError, ok: misspelt.value.ok, errors: misspelt.value.errors },
    workspace,
  };
}

// The progress notifications the server sent during a call, as they came on the wire. The SDK
// hands a notification to its handler a step later than it handles the reply after it, and drops
// the notification when both came in one read (the call's handler is gone by then); the server's
// order, the notification before the reply, is what the test checks.
const wire = { progress: null };
const client = new Client({ name: "sorbel-sdk-test", version: "1.0.0" });
const seen = {};
try {
  await client.connect(transport);
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    if (wire.progress && message.method === "notifications/progress") {
      const { progressToken, ...params } = message.params;
      wire.progress.push(params);
    }
    deliver?.(message, extra);
  };
  seen.serverVersion = client.getServerVersion();
  seen.instructionsLength = (client.getInstructions() ?? "").length;
  const { tools } = await client.listTools();
  seen.toolNames = tools.map((t) => t.name);
  seen.withRequired = tools.filter((t) => Array.isArray(t.inputSchema.required)).length;
  seen.runPipelineAnyOf = tools.find((t) => t.name === "run_pipeline").inputSchema.anyOf;
  seen.readOnly = tools.filter((t) => t.annotations?.readOnlyHint === true).length;
  const wrong = await client.callTool({ name: "list_components", arguments: { kind: "Source" } });
  seen.wrongType = { isError: wrong.isError, text: wrong.content[0].text };
  const catalog = await client.readResource({ uri: "sorbel://catalog" });
  seen.catalogComponentCount = JSON.parse(catalog.contents[0].text).componentCount;
  seen.catalogMimeType = catalog.contents[0].mimeType;
  const format = await client.readResource({ uri: "sorbel://pipeline-format" });
  seen.formatLength = format.contents[0].text.length;
  const prompt = await client.getPrompt({ name: "generate_pipeline", arguments: { goal: "copy orders" } });
  seen.promptStart = prompt.messages[0].content.text.slice(0, 43);
  seen.ping = await client.ping();
  const listed = await client.callTool({ name: "list_components", arguments: {} });
  seen.listComponents = { isError: listed.isError, count: JSON.parse(listed.content[0].text).count };
  const schema = await client.callTool({ name: "get_component_schema", arguments: { componentId: "src.csv" } });
  seen.componentSchemaId = JSON.parse(schema.content[0].text).id;
  seen.pipelineFiles = await pipelineFileScenario(client, path.join(process.cwd(), "ws"));
  const failed = await client.callTool({ name: "run_tests", arguments: {} });
  seen.toolError = { isError: failed.isError, text: failed.content[0].text };
  try {
    await client.callTool({ name: "List_Components", arguments: {} });
    seen.unknownTool = "accepted";
  } catch (e) {
    seen.unknownTool = { code: e.code, message: e.message };
  }
  if (runWorkspace) seen.runScenario = await runScenario(client, runWorkspace);
} catch (e) {
  seen.failure = String(e && e.stack ? e.stack : e);
}
await client.close();
seen.serverStderr = serverStderr;
process.stdout.write(JSON.stringify(seen) + "\n");
