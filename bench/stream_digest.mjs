// What a recorded run holds, for bench/trading_day.py, read by DuckDB apart
// from the engine's own Parquet code: for each of the three streams its row
// count and a digest of every row (the sum of DuckDB's hash of each whole
// row: equal digests, equal rows, whichever way they are cut into files and
// row groups).
//
// usage: node bench/stream_digest.mjs <run directory>   (after scripts/setup.sh)
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/js/package.json', import.meta.url));
const { DuckDBInstance } = require('@duckdb/node-api');

const run = process.argv[2];
if (!run) {
  console.error('usage: node bench/stream_digest.mjs <run directory>');
  process.exit(2);
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
const out = {};
for (const stream of ['trade_intents', 'lob_snapshots', 'trade_records']) {
  const reader = await connection.runAndReadAll(
    'SELECT count(*)::VARCHAR AS rows, sum(hash(t))::VARCHAR AS digest FROM read_parquet($1) t',
    [`${run}/${stream}/*.parquet`]);
  out[stream] = reader.getRowObjects()[0];
}
console.log(JSON.stringify(out));
