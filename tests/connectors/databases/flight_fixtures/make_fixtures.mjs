// Writes the Arrow IPC streams that the Flight SQL tests decode, with apache-arrow (the npm
// package), so that our reader is checked against streams another Arrow implementation wrote.
// The .arrows files beside this script are its output and are committed; run it again only to
// change them:
//
//   NODE_PATH=third_party/test-tools/arrow/node_modules \
//     node tests/connectors/databases/flight_fixtures/make_fixtures.mjs
//
// (scripts/setup.sh installs the package there.)
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const arrow = require('apache-arrow');
const {
  Field, Schema, Table, RecordBatch, makeData, makeVector, vectorFromArray, tableToIPC, Struct,
  Int8, Int16, Int32, Int64, Uint8, Uint16, Uint32, Uint64, Float16, Float32, Float64, Bool, Utf8,
  LargeUtf8, Binary, LargeBinary, FixedSizeBinary, Decimal, DateDay, DateMillisecond, TimeSecond,
  TimeMillisecond, TimeMicrosecond, TimeNanosecond, TimestampSecond, TimestampMillisecond,
  TimestampMicrosecond, TimestampNanosecond, DurationSecond, DurationMillisecond,
  DurationMicrosecond, DurationNanosecond, IntervalYearMonth, IntervalDayTime,
  IntervalMonthDayNano, List, LargeList, FixedSizeList, Map_, Null, Dictionary,
} = arrow;

const here = dirname(fileURLToPath(import.meta.url));
const write = (name, table) => writeFileSync(join(here, name), tableToIPC(table, 'stream'));

// A validity bitmap for `length` rows where the rows in `nulls` are null.
const bitmap = (length, nulls) => {
  const bits = new Uint8Array(Math.ceil(length / 8));
  for (let i = 0; i < length; ++i) if (!nulls.includes(i)) bits[i >> 3] |= 1 << (i & 7);
  return bits;
};
// A column of three rows, the middle one null, from raw values.
const raw = (type, data) => makeVector(makeData({ type, length: 3, nullCount: 1, nullBitmap: bitmap(3, [1]), data }));
const col = (values, type) => vectorFromArray(values, type);

// ---- types.arrows: every column type the reader supports, three rows (the second null) ----
const columns = {
  i8: col([-128, null, 127], new Int8()),
  i16: col([-32768, null, 32767], new Int16()),
  i32: col([-2147483648, null, 2147483647], new Int32()),
  i64: col([-9223372036854775808n, null, 9223372036854775807n], new Int64()),
  u8: col([0, null, 255], new Uint8()),
  u16: col([0, null, 65535], new Uint16()),
  u32: col([0, null, 4294967295], new Uint32()),
  u64: col([0n, null, 18446744073709551615n], new Uint64()),
  f16: col([1.5, null, -2.25], new Float16()),
  f32: col([1.5, null, -2.25], new Float32()),
  f64: col([0.1, null, -1e300], new Float64()),
  flag: col([true, null, false], new Bool()),
  text: col(['héllo', null, ''], new Utf8()),
  large_text: col(['a', null, 'long text'], new LargeUtf8()),
  bytes: col([Uint8Array.of(0, 1, 2), null, new Uint8Array(0)], new Binary()),
  large_bytes: col([Uint8Array.of(255), null, Uint8Array.of(1, 2)], new LargeBinary()),
  fixed_bytes: col([Uint8Array.of(1, 2, 3), null, Uint8Array.of(4, 5, 6)], new FixedSizeBinary(3)),
  // 123.45 and -0.01 at scale 2: 128-bit two's complement in four little-endian words.
  dec: raw(new Decimal(2, 10, 128), Uint32Array.of(12345, 0, 0, 0, 0, 0, 0, 0, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff)),
  day: raw(new DateDay(), Int32Array.of(0, 0, 19723)),
  day_ms: raw(new DateMillisecond(), BigInt64Array.of(86400000n, 0n, 1704067200000n)),
  t_s: raw(new TimeSecond(), Int32Array.of(3661, 0, 0)),
  t_ms: raw(new TimeMillisecond(), Int32Array.of(3661001, 0, 0)),
  t_us: raw(new TimeMicrosecond(), BigInt64Array.of(3661000001n, 0n, 0n)),
  t_ns: raw(new TimeNanosecond(), BigInt64Array.of(3661000001000n, 0n, 0n)),
  ts_s: raw(new TimestampSecond('UTC'), BigInt64Array.of(1704067200n, 0n, 0n)),
  ts_ms: raw(new TimestampMillisecond(), BigInt64Array.of(1704067200123n, 0n, 0n)),
  ts_us: raw(new TimestampMicrosecond('UTC'), BigInt64Array.of(1704067200123456n, 0n, 0n)),
  ts_ns: raw(new TimestampNanosecond(), BigInt64Array.of(1704067200123456000n, 0n, 0n)),
  dur_s: raw(new DurationSecond(), BigInt64Array.of(60n, 0n, 0n)),
  dur_ms: raw(new DurationMillisecond(), BigInt64Array.of(1500n, 0n, 0n)),
  dur_us: raw(new DurationMicrosecond(), BigInt64Array.of(2000000n, 0n, 0n)),
  dur_ns: raw(new DurationNanosecond(), BigInt64Array.of(3000000000n, 0n, 0n)),
  // One year two months; three days and four seconds; one month, two days and 3 microseconds.
  iv_ym: raw(new IntervalYearMonth(), Int32Array.of(14, 0, 0)),
  iv_dt: raw(new IntervalDayTime(), Int32Array.of(3, 4000, 0, 0, 0, 0)),
  iv_mdn: raw(new IntervalMonthDayNano(), Int32Array.of(1, 2, 3000, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
  ints: col([[1, 2], null, []], new List(new Field('item', new Int32(), true))),
  large_ints: col([[3], null, [4, 5]], new LargeList(new Field('item', new Int32(), true))),
  pair: col([[1, 2], null, [3, 4]], new FixedSizeList(2, new Field('item', new Int16(), true))),
  rec: col([{ a: 1, b: 'x' }, null, { a: 2, b: 'y' }],
    new Struct([new Field('a', new Int32(), true), new Field('b', new Utf8(), true)])),
  tags: col([new Map([['k1', 1]]), null, new Map()],
    new Map_(new Field('entries', new Struct([new Field('key', new Utf8(), false), new Field('value', new Int32(), true)]), false))),
  nothing: col([null, null, null], new Null()),
};
const full = new Table(columns);
// Two batches, rows 0-1 and row 2, so that a reader must keep them in order.
write('types.arrows', new Table([full.slice(0, 2).batches[0], full.slice(2, 3).batches[0]].map((b) => new RecordBatch(full.schema, b.data))));

// ---- the two endpoints of a Flight SQL query: 3 rows in two batches, then 4 rows in one ----
const people = (ids, names) => new Table({ id: col(ids, new Int64()), name: col(names, new Utf8()) });
const first = people([1n, 2n, 3n], ['ann', 'bob', null]);
write('endpoint_a.arrows', new Table([first.slice(0, 2).batches[0], first.slice(2, 3).batches[0]].map((b) => new RecordBatch(first.schema, b.data))));
write('endpoint_b.arrows', people([4n, 5n, 6n, 7n], ['dan', "o'hara", 'eve', 'fay']));

// ---- a schema and no batches; a dictionary-encoded column ----
write('empty.arrows', new Table(new Schema([new Field('id', new Int64(), true), new Field('name', new Utf8(), true)])));
write('dictionary.arrows', new Table({ color: col(['red', 'blue', 'red'], new Dictionary(new Utf8(), new Int32())) }));
