// Reads an Iceberg table in a local folder with icebird, an independent reader, and prints its
// rows as one JSON array (64-bit integers as JSON numbers when they fit, else as text; bytes as
// hex). icebird fetches every file its metadata names, so fetch answers for local paths and
// file: locations from the disk, with the byte ranges it asks for; nothing leaves the machine.
//   node icebird_read.mjs <test-tools folder> <table folder> [metadata file name]
// The test-tools folder is the one `npm ci` filled from tests/tools/package-lock.json.
import fs from 'node:fs'
import path from 'node:path'
import { fileURLToPath, pathToFileURL } from 'node:url'

const [toolsDir, tableArg, metadataFileName] = process.argv.slice(2)
const table = path.resolve(tableArg)

function localPath(url) {
  const text = typeof url === 'string' ? url : url.url ?? String(url)
  if (text.startsWith('file://')) return fileURLToPath(text.replace(/^file:\/\/localhost\//, 'file:///'))
  if (text.startsWith('file:')) return text.slice('file:'.length)
  if (text.startsWith('/')) return text
  throw new Error(`refused to fetch ${text}: only files of this machine are read`)
}

globalThis.fetch = async (url, init = {}) => {
  const file = localPath(url)
  let stat
  try {
    stat = fs.statSync(file)
  } catch {
    return new Response(null, { status: 404 })
  }
  const headers = new Headers(init.headers ?? {})
  const range = headers.get('range') ?? headers.get('Range')
  if ((init.method ?? 'GET') === 'HEAD') {
    return new Response(null, { status: 200, headers: { 'content-length': String(stat.size) } })
  }
  const bytes = fs.readFileSync(file)
  if (range) {
    const m = /bytes=(\d+)-(\d*)/.exec(range)
    const start = Number(m[1])
    const end = m[2] ? Math.min(Number(m[2]), stat.size - 1) : stat.size - 1
    return new Response(bytes.subarray(start, end + 1), {
      status: 206,
      headers: { 'content-length': String(end - start + 1), 'content-range': `bytes ${start}-${end}/${stat.size}` },
    })
  }
  return new Response(bytes, { status: 200, headers: { 'content-length': String(stat.size) } })
}

const { icebergRead } = await import(pathToFileURL(path.join(toolsDir, 'node_modules', 'icebird', 'src', 'index.js')).href)
const options = { tableUrl: pathToFileURL(table).href }
if (metadataFileName) options.metadataFileName = metadataFileName
const rows = await icebergRead(options)
const text = JSON.stringify(rows, (key, value) => {
  if (typeof value === 'bigint') {
    return value >= BigInt(Number.MIN_SAFE_INTEGER) && value <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(value) : value.toString()
  }
  if (value instanceof Uint8Array) return Buffer.from(value).toString('hex')
  if (value instanceof Date) return value.toISOString()
  return value
})
process.stdout.write(text + '\n')
