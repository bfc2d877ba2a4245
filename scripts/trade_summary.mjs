// Reads the trade records of one recorded run back with DuckDB and prints
// what the market did: the number of trades and the first, lowest, highest
// and last trade price, beside the trader's starting fundamental value when
// it is given, so that a crash or a runaway shows at a glance.
//
// usage: node scripts/trade_summary.mjs <run directory> [init_Vt]
//
// DuckDB comes from tests/js, where `make setup` installs it for the tests.
import { readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';

const require = createRequire(new URL('../tests/js/package.json', import.meta.url));
const { DuckDBInstance } = require('@duckdb/node-api');

const [runDir, initVtText] = process.argv.slice(2);
if (!runDir) {
  console.error('usage: node trade_summary.mjs <run directory> [init_Vt]');
  process.exit(2);
}
const initVt = initVtText === undefined ? null : Number(initVtText);

const recordsDir = join(runDir, 'trade_records');
let files = [];
try {
  files = readdirSync(recordsDir).filter((name) => name.endsWith('.parquet'));
} catch {
  // No trade was recorded: the stream's directory may hold nothing at all.
}
if (files.length === 0) {
  console.log('Trades: 0 (no trade_records/*.parquet)');
  process.exit(0);
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
const reader = await connection.runAndReadAll(
  `SELECT count(*) AS trades,
          arg_min(price, trade_id) AS first, min(price) AS lowest,
          max(price) AS highest, arg_max(price, trade_id) AS last
     FROM read_parquet($1)`,
  [join(recordsDir, '*.parquet')],
);
const [row] = reader.getRowObjectsJson();

// Prices keep their own digits (4990, 4990.5); shares of init_Vt get one.
const percent = (price) => {
  const change = ((price - initVt) / Math.abs(initVt)) * 100;
  return `${change >= 0 ? '+' : '-'}${Math.abs(change).toFixed(1)} %`;
};
console.log(`Trades: ${row.trades} (read back from trade_records/*.parquet)`);
let prices = `Trade prices: first ${row.first}, lowest ${row.lowest}, highest ${row.highest}, last ${row.last}`;
if (initVt !== null && Number.isFinite(initVt) && initVt !== 0) {
  prices += `; init_Vt ${initVt} (lowest ${percent(row.lowest)}, highest ${percent(row.highest)})`;
}
console.log(prices);
