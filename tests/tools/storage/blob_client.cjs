// Microsoft's own Blob client, for the tests: writes the blobs a source reads and reads back
// what a sink wrote, against the Azurite server a test started. Run with NODE_PATH naming the
// storage tools' node_modules and the connection string in AZURE_STORAGE_CONNECTION_STRING:
//   node blob_client.cjs mkcontainer <container>
//   node blob_client.cjs put <container> <blob> <file>
//   node blob_client.cjs putdir <container> <prefix> <folder>  (every file below, by its path)
//   node blob_client.cjs get <container> <blob>        (the bytes on standard output)
//   node blob_client.cjs list <container>              (one name per line)
//   node blob_client.cjs blocks <container> <blob>     (committed and uncommitted block counts)
//   node blob_client.cjs sas <container> <permissions> (a container SAS valid for an hour)
const {
  BlobServiceClient, ContainerSASPermissions, StorageSharedKeyCredential, generateBlobSASQueryParameters,
} = require("@azure/storage-blob");
const { readFileSync, readdirSync } = require("node:fs");
const path = require("node:path");

async function main() {
  const [op, container, blob, file] = process.argv.slice(2);
  const text = process.env.AZURE_STORAGE_CONNECTION_STRING;
  const service = BlobServiceClient.fromConnectionString(text);
  const box = service.getContainerClient(container);
  if (op === "mkcontainer") {
    await box.createIfNotExists();
  } else if (op === "put") {
    const bytes = readFileSync(file);
    await box.getBlockBlobClient(blob).upload(bytes, bytes.length);
  } else if (op === "putdir") {
    for (const entry of readdirSync(file, { recursive: true, withFileTypes: true })) {
      if (!entry.isFile()) continue;
      const full = path.join(entry.parentPath ?? entry.path, entry.name);
      const bytes = readFileSync(full);
      await box.getBlockBlobClient(`${blob}/${path.relative(file, full).split(path.sep).join("/")}`).upload(bytes, bytes.length);
    }
  } else if (op === "get") {
    process.stdout.write(await box.getBlobClient(blob).downloadToBuffer());
  } else if (op === "list") {
    for await (const item of box.listBlobsFlat()) process.stdout.write(item.name + "\n");
  } else if (op === "blocks") {
    const list = await box.getBlockBlobClient(blob).getBlockList("all");
    process.stdout.write(`${(list.committedBlocks ?? []).length} ${(list.uncommittedBlocks ?? []).length}\n`);
  } else if (op === "sas") {
    const part = (name) => text.split(";").find((p) => p.startsWith(name + "=")).slice(name.length + 1);
    const credential = new StorageSharedKeyCredential(part("AccountName"), part("AccountKey"));
    const sas = generateBlobSASQueryParameters(
      { containerName: container, permissions: ContainerSASPermissions.parse(blob),
        startsOn: new Date(Date.now() - 60_000), expiresOn: new Date(Date.now() + 3_600_000) },
      credential);
    process.stdout.write(sas.toString());
  } else {
    throw new Error(`unknown operation ${op}`);
  }
}

main().catch((e) => {
  process.stderr.write(`${e.statusCode ?? ""} ${e.message}\n`);
  process.exit(1);
});
