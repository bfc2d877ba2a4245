// Runs one SQL query with DuckDB and prints its rows as JSON (64-bit
// integers as decimal strings): the tests read a sweep's dataset with it as
// a user would.
//
// usage: node query.mjs "<sql>"
import { DuckDBInstance } from '@duckdb/node-api';

const sql = process.argv[2];
if (!sql) {
  console.error('usage: node query.mjs "<sql>"');
  process.exit(2);
}
const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
await connection.run('SET threads = 1');
const reader = await connection.runAndReadAll(sql);
console.log(JSON.stringify({ columns: reader.columnNames(), rows: reader.getRowObjectsJson() }));
