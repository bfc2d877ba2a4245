// How long DuckDB takes to open Parquet files and answer from them, for
// bench/parquet_row_groups_proc.cpp, which writes files of more and more row
// groups and runs this script on them. For each file, the median over the
// repeats of:
//   count: SELECT count(*) FROM read_parquet(file): the footer is read and
//          parsed, the row counts summed, no page is read;
//   metadata: SELECT count(*) FROM parquet_metadata(file): one row per
//          column chunk of every row group;
//   scan: SELECT max(sequence) FROM read_parquet(file): one column chunk of
//          every row group read and decompressed.
// DuckDB keeps no Parquet metadata between queries here (its metadata cache
// is off by default and set off again), so every query parses the footer.
// It runs on one thread: a footer is parsed on one anyway, and one thread's
// figures depend less on what else the machine runs.
// Prints one JSON object per file per line: {"file", "count_ms",
// "metadata_ms", "scan_ms"}.
//
// usage: node bench/duckdb_parquet_open.mjs [--repeats N] <file.parquet>...
//        (after scripts/setup.sh)
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/js/package.json', import.meta.url));
const { DuckDBInstance } = require('@duckdb/node-api');

const args = process.argv.slice(2);
let repeats = 7;
if (args[0] === '--repeats') {
  repeats = Number(args[1]);
  args.splice(0, 2);
}
if (args.length === 0 || !(repeats >= 1)) {
  console.error('usage: node bench/duckdb_parquet_open.mjs [--repeats N] <file.parquet>...');
  process.exit(2);
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
await connection.run('SET parquet_metadata_cache = false');
await connection.run('SET threads = 1');

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

async function timed(sql, file) {
  const times = [];
  for (let i = 0; i < repeats; ++i) {
    const start = process.hrtime.bigint();
    await connection.runAndReadAll(sql, [file]);
    times.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  return Math.round(median(times) * 100) / 100;
}

for (const file of args) {
  console.log(JSON.stringify({
    file,
    count_ms: await timed('SELECT count(*) FROM read_parquet($1)', file),
    metadata_ms: await timed('SELECT count(*) FROM parquet_metadata($1)', file),
    scan_ms: await timed('SELECT max(sequence) FROM read_parquet($1)', file),
  }));
}
