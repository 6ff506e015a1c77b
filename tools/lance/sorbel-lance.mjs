// sorbel-lance: the Lance helper program. Moves rows between a Parquet hand-over file and a
// LanceDB table through @lancedb/lancedb.
//
//   write --uri U --table T --in FILE --mode create|overwrite|append [--api-key K] [--region R]
//   read  --uri U --table T --out FILE [--api-key K] [--region R] [--limit N]
//         [--vector JSON-ARRAY [--metric l2|cosine|dot] [--column NAME]]
//   write-vortex / read-vortex: refused ("vortex is not supported by this helper").
//
// The API key comes from --api-key or SORBEL_LANCE_API_KEY. Exit 0 means done; any failure is
// one line on standard error and exit code 1 (2 for a bad command line).
//
// Values keep every digit: the hand-over file is read with hyparquet (decimals taken as their
// unscaled integers, timestamps as their integer ticks) and written by the DuckDB program from a
// JSON-lines file whose numbers are written as text and cast to the Arrow schema's exact types.
// A list column of floats whose rows all hold the same number of non-null values becomes a
// fixed-size list, the shape LanceDB searches as a vector.

import fs from 'node:fs'
import path from 'node:path'
import { spawnSync } from 'node:child_process'
import { fileURLToPath } from 'node:url'
import { createRequire } from 'node:module'
import * as lancedb from '@lancedb/lancedb'
import { parquetMetadata, parquetReadObjects, parquetSchema } from 'hyparquet'

// The CommonJS build of apache-arrow, the one @lancedb/lancedb loads: its tables are only
// recognised when they come from the same module instance.
const requireCjs = createRequire(import.meta.url)
const arrow = requireCjs('apache-arrow')

// apache-arrow writes an all-null boolean column with an empty values buffer, which the Rust
// reader under lancedb refuses ("Need at least 1 bytes for bitmap"): hand its writer the
// column's own (zeroed) buffer instead. The validity buffer and null count are written before.
{
  const { VectorAssembler } = requireCjs('apache-arrow/visitor/vectorassembler')
  const visitBool = VectorAssembler.prototype.visitBool
  VectorAssembler.prototype.visitBool = function (data) {
    if (data.length > 0 && data.nullCount >= data.length && data.values instanceof Uint8Array) {
      return visitBool.call(this, Object.create(data, { nullCount: { value: 0 } }))
    }
    return visitBool.call(this, data)
  }
}

class HelperError extends Error {}
const fail = (message) => { throw new HelperError(message) }

const MAX_HANDOVER_BYTES = 2 ** 31 - 1 // what one Node buffer holds

function parseArgs(argv) {
  const [command, ...rest] = argv
  const opts = {}
  const known = new Set(['uri', 'table', 'in', 'out', 'mode', 'api-key', 'region', 'limit', 'vector', 'metric',
    'column', 'path'])
  for (let i = 0; i < rest.length; i += 2) {
    const flag = rest[i]
    if (!flag.startsWith('--') || !known.has(flag.slice(2))) fail(`unknown option ${JSON.stringify(flag)}`)
    if (i + 1 >= rest.length) fail(`${flag} needs a value`)
    opts[flag.slice(2)] = rest[i + 1]
  }
  return { command, opts }
}

function need(opts, name) {
  if (opts[name] === undefined || opts[name] === '') fail(`--${name} is required`)
  return opts[name]
}

const hasScheme = (uri) => /^[a-z][a-z0-9+.-]*:\/\//i.test(uri)

async function connect(opts) {
  // A uri without a scheme is a local folder, passed as an absolute path: lancedb takes some
  // relative names (one beginning with "db", say) for a LanceDB Cloud address.
  const uri = hasScheme(need(opts, 'uri')) ? opts.uri : path.resolve(opts.uri)
  const apiKey = opts['api-key'] || process.env.SORBEL_LANCE_API_KEY || undefined
  const options = {}
  if (apiKey) options.apiKey = apiKey
  if (opts.region) options.region = opts.region
  return lancedb.connect(uri, options)
}

// ----- Parquet to Arrow -----

function leafType(el) {
  const lt = el.logical_type
  const ct = el.converted_type
  if (ct === 'DECIMAL' || lt?.type === 'DECIMAL') {
    const precision = el.precision ?? lt.precision
    const scale = el.scale ?? lt.scale ?? 0
    if (precision > 38) fail(`column ${el.name}: DECIMAL(${precision},${scale}) is wider than 38 digits`)
    return { arrow: new arrow.Decimal(scale, precision, 128), decimal: true }
  }
  switch (el.type) {
    case 'BOOLEAN': return { arrow: new arrow.Bool() }
    case 'INT32':
      if (ct === 'DATE' || lt?.type === 'DATE') return { arrow: new arrow.DateDay() }
      if (ct === 'INT_8') return { arrow: new arrow.Int8() }
      if (ct === 'INT_16') return { arrow: new arrow.Int16() }
      if (ct === 'UINT_8') return { arrow: new arrow.Uint8() }
      if (ct === 'UINT_16') return { arrow: new arrow.Uint16() }
      if (ct === 'UINT_32') return { arrow: new arrow.Uint32() }
      if (ct === 'TIME_MILLIS') fail(`column ${el.name}: TIME is not supported`)
      return { arrow: new arrow.Int32() }
    case 'INT64': {
      const ts = lt?.type === 'TIMESTAMP' ? lt : undefined
      if (ts || ct === 'TIMESTAMP_MICROS' || ct === 'TIMESTAMP_MILLIS') {
        const unit = ts ? ts.unit : (ct === 'TIMESTAMP_MILLIS' ? 'MILLIS' : 'MICROS')
        const zone = ts ? (ts.isAdjustedToUTC ? 'UTC' : null) : 'UTC'
        const u = { MILLIS: arrow.TimeUnit.MILLISECOND, MICROS: arrow.TimeUnit.MICROSECOND,
          NANOS: arrow.TimeUnit.NANOSECOND }[unit]
        return { arrow: new arrow.Timestamp(u, zone), ticks: true }
      }
      if (lt?.type === 'TIME' || ct === 'TIME_MICROS') fail(`column ${el.name}: TIME is not supported`)
      if (ct === 'UINT_64') return { arrow: new arrow.Uint64() }
      return { arrow: new arrow.Int64() }
    }
    case 'FLOAT': return { arrow: new arrow.Float32() }
    case 'DOUBLE': return { arrow: new arrow.Float64() }
    case 'BYTE_ARRAY':
      if (ct === 'UTF8' || ct === 'JSON' || ct === 'ENUM' || lt?.type === 'STRING') return { arrow: new arrow.Utf8() }
      return { arrow: new arrow.Binary() }
    default:
      fail(`column ${el.name}: Parquet type ${el.type} is not supported`)
  }
}

// The schema tree hyparquet gives: top-level columns, each a leaf or a three-level LIST.
function columnPlan(node) {
  const el = node.element
  if (!node.children.length) return { name: el.name, ...leafType(el) }
  const isList = el.converted_type === 'LIST' || el.logical_type?.type === 'LIST'
  if (isList && node.children.length === 1) {
    const rep = node.children[0]
    const inner = rep.children.length === 1 ? rep.children[0] : rep
    const child = columnPlan(inner)
    return { name: el.name, list: child, arrow: new arrow.List(new arrow.Field('item', child.arrow, true)) }
  }
  fail(`column ${el.name}: nested groups (structs, maps) are not supported`)
}

function toBigInt(v, el) {
  if (typeof v === 'bigint') return v
  if (typeof v === 'number') return BigInt(v)
  if (v instanceof Uint8Array) { // big-endian two's complement
    let x = 0n
    for (const b of v) x = (x << 8n) | BigInt(b)
    if (v.length && v[0] & 0x80) x -= 1n << BigInt(8 * v.length)
    return x
  }
  fail(`column ${el}: unexpected decimal value`)
}

function decimalWords(unscaled) {
  let x = BigInt.asUintN(128, unscaled)
  const words = new Uint32Array(4)
  for (let i = 0; i < 4; i++) { words[i] = Number(x & 0xffffffffn); x >>= 32n }
  return words
}

function buildLeaf(plan, values) {
  const n = values.length
  const nulls = values.map((v) => v === null || v === undefined)
  if (plan.decimal) {
    const data = new Uint32Array(4 * n)
    values.forEach((v, i) => { if (!nulls[i]) data.set(decimalWords(toBigInt(v, plan.name)), 4 * i) })
    return arrow.makeData({ type: plan.arrow, length: n, data, nullBitmap: bitmap(nulls) })
  }
  if (plan.arrow instanceof arrow.DateDay) { // days since the epoch, as stored
    const data = new Int32Array(n)
    values.forEach((v, i) => { if (!nulls[i]) data[i] = Number(v) })
    return arrow.makeData({ type: plan.arrow, length: n, data, nullBitmap: bitmap(nulls) })
  }
  if (plan.arrow instanceof arrow.Timestamp) {
    const data = new BigInt64Array(n)
    values.forEach((v, i) => { if (!nulls[i]) data[i] = toBigInt(v, plan.name) })
    return arrow.makeData({ type: plan.arrow, length: n, data, nullBitmap: bitmap(nulls) })
  }
  if (plan.arrow instanceof arrow.Bool) {
    const data = new Uint8Array(Math.ceil(n / 8))
    values.forEach((v, i) => { if (!nulls[i] && v) data[i >> 3] |= 1 << (i & 7) })
    return arrow.makeData({ type: plan.arrow, length: n, data, nullBitmap: bitmap(nulls) })
  }
  if (plan.arrow instanceof arrow.Int || plan.arrow instanceof arrow.Float) {
    // fixed-width values in a buffer of their own, even when every one is null
    const data = new plan.arrow.ArrayType(n)
    const big = data instanceof BigInt64Array || data instanceof BigUint64Array
    values.forEach((v, i) => { if (!nulls[i]) data[i] = big ? BigInt(v) : Number(v) })
    return arrow.makeData({ type: plan.arrow, length: n, data, nullBitmap: bitmap(nulls) })
  }
  values = values.map((v) => (v === null || v === undefined ? null : v))
  return arrow.vectorFromArray(values, plan.arrow).data[0]
}

function bitmap(nulls) {
  if (!nulls.some(Boolean)) return undefined
  const bits = new Uint8Array(Math.ceil(nulls.length / 8))
  nulls.forEach((isNull, i) => { if (!isNull) bits[i >> 3] |= 1 << (i & 7) })
  return bits
}

function buildColumn(plan, values) {
  if (!plan.list) return buildLeaf(plan, values)
  const n = values.length
  const nulls = values.map((v) => v === null || v === undefined)
  const flat = []
  const offsets = new Int32Array(n + 1)
  values.forEach((v, i) => { if (!nulls[i]) flat.push(...v); offsets[i + 1] = flat.length })
  const child = buildColumn(plan.list, flat)
  const isFloat = plan.list.arrow instanceof arrow.Float32 || plan.list.arrow instanceof arrow.Float64
  const lengths = values.filter((v) => v !== null && v !== undefined).map((v) => v.length)
  const width = lengths[0]
  if (isFloat && !plan.list.list && width > 0 && lengths.every((l) => l === width) && !flat.some((x) => x === null)) {
    // a vector: every row the same width, no null inside; null rows get width zero-slots
    const full = []
    values.forEach((v, i) => { if (nulls[i]) for (let k = 0; k < width; k++) full.push(0); else full.push(...v) })
    const type = new arrow.FixedSizeList(width, new arrow.Field('item', plan.list.arrow, true))
    return arrow.makeData({ type, length: n, nullBitmap: bitmap(nulls), child: buildLeaf(plan.list, full) })
  }
  return arrow.makeData({ type: plan.arrow, length: n, nullBitmap: bitmap(nulls), valueOffsets: offsets, child })
}

async function readHandover(file) {
  const size = fs.statSync(file).size
  if (size > MAX_HANDOVER_BYTES) fail(`${file} is larger than ${MAX_HANDOVER_BYTES} bytes`)
  const buf = fs.readFileSync(file)
  const arrayBuffer = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength)
  const metadata = parquetMetadata(arrayBuffer)
  const tree = parquetSchema(metadata)
  const plans = tree.children.map(columnPlan)
  // hyparquet turns decimals into doubles and timestamps into Dates: hide those annotations so
  // it hands over the stored integers, which carry every digit.
  for (const el of metadata.schema) {
    if (el.converted_type === 'JSON' || el.logical_type?.type === 'JSON') { // kept as its text
      el.converted_type = 'UTF8'
      el.logical_type = { type: 'STRING' }
    }
    if (el.converted_type === 'DECIMAL' || el.logical_type?.type === 'DECIMAL') {
      el.precision ??= el.logical_type?.precision
      el.scale ??= el.logical_type?.scale
      delete el.converted_type
      delete el.logical_type
    }
  }
  const parsers = {
    timestampFromMilliseconds: (v) => v,
    timestampFromMicroseconds: (v) => v,
    timestampFromNanoseconds: (v) => v,
    dateFromDays: (v) => v,
    stringFromBytes: (b) => (b === undefined || b === null ? b : new TextDecoder().decode(b)),
  }
  const rows = await parquetReadObjects({ file: arrayBuffer, metadata, parsers, utf8: false,
    rowFormat: 'object' })
  // Binary columns come back as bytes; UTF-8 ones as text through the parser above.
  const fields = []
  const children = []
  for (const plan of plans) {
    const data = buildColumn(plan, rows.map((r) => r[plan.name]))
    fields.push(new arrow.Field(plan.name, data.type, true))
    children.push(data)
  }
  const schema = new arrow.Schema(fields)
  const struct = arrow.makeData({ type: new arrow.Struct(fields), length: rows.length, children })
  return new arrow.Table(schema, new arrow.RecordBatch(schema, struct))
}

// ----- Arrow to Parquet (through the DuckDB program) -----

function duckType(t) {
  if (t instanceof arrow.Bool) return 'BOOLEAN'
  if (t instanceof arrow.Int) {
    const names = { 8: 'TINYINT', 16: 'SMALLINT', 32: 'INTEGER', 64: 'BIGINT' }
    return (t.isSigned ? '' : 'U') + names[t.bitWidth]
  }
  if (t instanceof arrow.Float) return t.precision === arrow.Precision.SINGLE ? 'FLOAT'
    : t.precision === arrow.Precision.DOUBLE ? 'DOUBLE' : fail('half-precision floats are not supported')
  if (t instanceof arrow.Decimal) return `DECIMAL(${t.precision},${t.scale})`
  if (t instanceof arrow.Utf8 || t instanceof arrow.LargeUtf8) return 'VARCHAR'
  if (t instanceof arrow.Binary || t instanceof arrow.LargeBinary) return 'BLOB'
  if (arrow.DataType.isDate(t)) return 'DATE'
  if (t instanceof arrow.Timestamp) {
    const base = { [arrow.TimeUnit.SECOND]: 'TIMESTAMP_S', [arrow.TimeUnit.MILLISECOND]: 'TIMESTAMP_MS',
      [arrow.TimeUnit.MICROSECOND]: 'TIMESTAMP', [arrow.TimeUnit.NANOSECOND]: 'TIMESTAMP_NS' }[t.unit]
    if (t.timezone) return t.unit === arrow.TimeUnit.MICROSECOND ? 'TIMESTAMPTZ'
      : fail('zoned timestamps other than microseconds are not supported')
    return base
  }
  if (t instanceof arrow.FixedSizeList) return `${duckType(t.children[0].type)}[${t.listSize}]`
  if (t instanceof arrow.List) return `${duckType(t.children[0].type)}[]`
  fail(`Arrow type ${t} is not supported`)
}

function decimalText(words, scale) {
  let x = 0n
  for (let i = 3; i >= 0; i--) x = (x << 32n) | BigInt(words[i])
  x = BigInt.asIntN(128, x)
  const neg = x < 0n
  let digits = (neg ? -x : x).toString().padStart(scale + 1, '0')
  if (scale > 0) digits = digits.slice(0, -scale) + '.' + digits.slice(-scale)
  return (neg ? '-' : '') + digits
}

// One value as JSON text that DuckDB casts back exactly: integers and decimals as text, doubles
// in their shortest round-trip form, timestamps as integer ticks, bytes as hex.
function jsonValue(type, vector, i) {
  if (!vector.isValid(i)) return null
  if (type instanceof arrow.Decimal) {
    const d = vector.data[0]
    const words = d.values.subarray(4 * (d.offset + i), 4 * (d.offset + i) + 4)
    return decimalText(words, type.scale)
  }
  if (arrow.DataType.isDate(type)) {
    const d = vector.data[0]
    if (type.unit === arrow.DateUnit.DAY) return d.values[d.offset + i]
    return Math.floor(Number(vector.get(i)) / 86400000) // milliseconds, whole days
  }
  if (type instanceof arrow.Timestamp) {
    const d = vector.data[0]
    return BigInt(d.values[d.offset + i]).toString()
  }
  const v = vector.get(i)
  if (typeof v === 'bigint') return v.toString()
  if (typeof v === 'number') {
    if (Number.isNaN(v)) return 'nan'
    if (!Number.isFinite(v)) return v > 0 ? 'inf' : '-inf'
    return Object.is(v, -0) ? '-0' : String(v)
  }
  if (v instanceof Uint8Array) return Buffer.from(v).toString('hex')
  if (type instanceof arrow.List || type instanceof arrow.FixedSizeList) {
    const childType = type.children[0].type
    const out = []
    for (let k = 0; k < v.length; k++) out.push(jsonValue(childType, v, k))
    return out
  }
  return v
}

// SQL that turns the JSON text of one column back into its type.
function castSql(name, type) {
  const col = `"${name.replaceAll('"', '""')}"`
  const one = (expr, t) => {
    const text = `(${expr} ->> '$')`
    if (t instanceof arrow.Timestamp) {
      const ticks = `CAST(${text} AS BIGINT)`
      const f = { [arrow.TimeUnit.SECOND]: `make_timestamp(${ticks} * 1000000)`,
        [arrow.TimeUnit.MILLISECOND]: `make_timestamp_ms(${ticks})`,
        [arrow.TimeUnit.MICROSECOND]: `make_timestamp(${ticks})`,
        [arrow.TimeUnit.NANOSECOND]: `make_timestamp_ns(${ticks})` }[t.unit]
      return t.timezone ? `CAST(${f} AS TIMESTAMPTZ)` : f
    }
    if (arrow.DataType.isDate(t)) return `CAST(DATE '1970-01-01' + CAST(${text} AS INTEGER) AS DATE)`
    if (t instanceof arrow.Binary || t instanceof arrow.LargeBinary) return `unhex(${text})`
    if (t instanceof arrow.List || t instanceof arrow.FixedSizeList) {
      const inner = one('x', t.children[0].type)
      return `CAST(list_transform(CAST(${expr} AS JSON[]), x -> ${inner}) AS ${duckType(t)})`
    }
    return `CAST(${text} AS ${duckType(t)})`
  }
  return `${one(`j.${col}`, type)} AS ${col}`
}

function duckdbProgram() {
  if (process.env.SORBEL_DUCKDB_BIN) return process.env.SORBEL_DUCKDB_BIN
  const here = path.dirname(fileURLToPath(import.meta.url))
  for (const candidate of [path.join(here, '..', 'duckdb'), path.join(here, 'duckdb')]) {
    if (fs.existsSync(candidate)) return candidate
  }
  return 'duckdb'
}

function sqlText(s) { return `'${s.replaceAll("'", "''")}'` }

function writeParquet(table, out) {
  // beside the output file: the run's private folder, on the disk the rows go to
  const tmp = fs.mkdtempSync(path.join(path.dirname(path.resolve(out)), '.sorbel-lance-'))
  try {
    const jsonl = path.join(tmp, 'rows.jsonl')
    const fd = fs.openSync(jsonl, 'w')
    const fields = table.schema.fields
    let lines = []
    for (const batch of table.batches) {
      const vectors = fields.map((_, c) => batch.getChildAt(c))
      for (let i = 0; i < batch.numRows; i++) {
        const row = {}
        fields.forEach((f, c) => { row[f.name] = jsonValue(f.type, vectors[c], i) })
        lines.push(JSON.stringify(row))
        if (lines.length >= 1000) { fs.writeSync(fd, lines.join('\n') + '\n'); lines = [] }
      }
    }
    if (lines.length) fs.writeSync(fd, lines.join('\n') + '\n')
    fs.closeSync(fd)
    // Every column read as JSON, so no value is guessed into another type on the way.
    const columns = fields.map((f) => `${sqlText(f.name)}: 'JSON'`).join(', ')
    const select = fields.length ? fields.map((f) => castSql(f.name, f.type)).join(', ') : '1 AS _empty'
    const source = table.numRows === 0
      ? `(SELECT ${fields.map((f) => `NULL::JSON AS "${f.name.replaceAll('"', '""')}"`).join(', ')} LIMIT 0)`
      : `read_json(${sqlText(jsonl)}, format = 'newline_delimited', columns = {${columns}})`
    const sql = `SET autoinstall_known_extensions = false; SET autoload_known_extensions = false;\n` +
      `COPY (SELECT ${select} FROM ${source} j) TO ${sqlText(out)} (FORMAT parquet);\n`
    const ran = spawnSync(duckdbProgram(), ['-c', sql], { encoding: 'utf8',
      timeout: 3600_000, maxBuffer: 1 << 24 })
    if (ran.error) fail(`cannot run the DuckDB program ${duckdbProgram()}: ${ran.error.message}`)
    if (ran.status !== 0) fail(`DuckDB could not write ${out}: ${(ran.stderr || '').trim().split('\n')[0]}`)
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true })
  }
}

// ----- commands -----

async function write(opts) {
  const table = need(opts, 'table')
  const input = need(opts, 'in')
  const mode = opts.mode ?? 'create'
  if (!['create', 'overwrite', 'append'].includes(mode)) {
    fail(`unknown mode ${JSON.stringify(mode)} (create, overwrite or append)`)
  }
  const data = await readHandover(input)
  const db = await connect(opts)
  const exists = (await db.tableNames()).includes(table)
  if (mode === 'create') {
    if (exists) fail(`table ${table} already exists (mode create); use overwrite or append`)
    await db.createTable(table, data, { mode: 'create' })
  } else if (mode === 'overwrite') {
    await db.createTable(table, data, { mode: 'overwrite' })
  } else if (!exists) {
    await db.createTable(table, data, { mode: 'create' })
  } else {
    const t = await db.openTable(table)
    await t.add(data, { mode: 'append' })
  }
}

async function read(opts) {
  const name = need(opts, 'table')
  const out = need(opts, 'out')
  let limit
  if (opts.limit !== undefined) {
    if (!/^[1-9][0-9]*$/.test(opts.limit)) fail(`--limit must be a whole number of at least 1, not ${opts.limit}`)
    limit = Number(opts.limit)
  }
  // a read creates nothing: a local database that is not there is an error, not a new folder
  if (!hasScheme(need(opts, 'uri')) && !fs.existsSync(opts.uri)) {
    fail(`database ${opts.uri} does not exist`)
  }
  const db = await connect(opts)
  if (!(await db.tableNames()).includes(name)) fail(`table ${name} does not exist in ${opts.uri}`)
  const t = await db.openTable(name)
  let result
  if (opts.vector !== undefined) {
    let vector
    try { vector = JSON.parse(opts.vector) } catch { vector = undefined }
    if (!Array.isArray(vector) || !vector.length || !vector.every((x) => typeof x === 'number')) {
      fail('--vector must be a JSON array of numbers')
    }
    const metric = opts.metric ?? 'l2'
    if (!['l2', 'cosine', 'dot'].includes(metric)) fail(`unknown metric ${JSON.stringify(metric)} (l2, cosine or dot)`)
    let q = t.vectorSearch(vector).distanceType(metric).bypassVectorIndex()
    if (opts.column) q = q.column(opts.column)
    result = await q.limit(limit ?? 10).toArrow()
  } else {
    if (opts.metric || opts.column) fail('--metric and --column need --vector')
    let q = t.query()
    if (limit !== undefined) q = q.limit(limit)
    result = await q.toArrow()
  }
  // a read of no rows may carry no columns: the table's own schema gives them
  if (result.numRows === 0 && !result.schema.fields.length) result = new arrow.Table(await t.schema())
  writeParquet(result, out)
}

async function main() {
  const { command, opts } = parseArgs(process.argv.slice(2))
  switch (command) {
    case 'write': return write(opts)
    case 'read': return read(opts)
    case 'write-vortex':
    case 'read-vortex':
      fail('vortex is not supported by this helper')
    default:
      fail(`unknown command ${JSON.stringify(command ?? '')} (write, read)`)
  }
}

main().then(() => process.exit(0), (err) => {
  const text = err instanceof HelperError ? err.message : String(err?.message ?? err)
  process.stderr.write(text.split('\n')[0].trim() + '\n')
  process.exit(err instanceof HelperError && /unknown (option|command)|needs a value|is required/.test(text) ? 2 : 1)
})
