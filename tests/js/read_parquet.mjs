// Reads one Parquet file with independent readers and prints what they see as
// one JSON document: the rows (DuckDB read_parquet), the column names and
// types DuckDB gives them, the Parquet schema and row-group/column-chunk
// metadata (parquet_schema, parquet_metadata), each row group's number and
// rows as DuckDB counts them, each row group's ordinal as hyparquet reads it
// from the footer (DuckDB does not show it), the key-value metadata and the
// "ARROW:schema" entry decoded by apache-arrow.
//
// usage: node read_parquet.mjs [--hyparquet-rows] [--columns a,b,...] <file.parquet>
// With --columns the rows hold only the columns named, and only the rows, the
// row groups and their ordinals are read (the rest is left empty): enough to check a file of thousands of row groups, which DuckDB
// takes seconds to read whole and whose column-chunk metadata runs to a row
// per column of each row group.
// With --hyparquet-rows the rows are read a second time, by hyparquet (its
// ZSTD from hyparquet-compressors), as "hyparquetRows": a decoder of the
// pages that shares nothing with DuckDB's.
// The path may be a glob of several files; then no ordinals are read.
// 64-bit integers are printed as decimal strings, so no precision is lost.
import { existsSync } from 'node:fs';
import { DuckDBInstance } from '@duckdb/node-api';
import { MessageReader } from 'apache-arrow';
import { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';

const args = process.argv.slice(2);
const hyparquetRows = args[0] === '--hyparquet-rows';
if (hyparquetRows) args.shift();
const columnsOnly = args[0] === '--columns' ? (args.splice(0, 2)[1] ?? '').split(',') : null;
const path = args[0];
if (!path || (columnsOnly && columnsOnly.some((c) => !/^[a-z_]+$/.test(c)))) {
  console.error('usage: node read_parquet.mjs [--columns a,b,...] <file.parquet>');
  process.exit(2);
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
// One thread: tests read side by side, and DuckDB's threads only fight over
// a file of many small row groups.
await connection.run('SET threads = 1');

async function query(sql) {
  const reader = await connection.runAndReadAll(sql, [path]);
  return reader;
}

function jsonRows(reader) {
  return reader.getRowObjectsJson();
}

const data = await query(`SELECT ${columnsOnly ? columnsOnly.join(', ') : '*'} FROM read_parquet($1)`);
const columns = data.columnNames().map((name, i) => ({ name, type: data.columnTypes()[i].toString() }));
const schema = columnsOnly ? [] : jsonRows(await query('SELECT * FROM parquet_schema($1)'));
const metadata = columnsOnly
  ? []
  : jsonRows(await query('SELECT * FROM parquet_metadata($1) ORDER BY file_name, row_group_id, column_id'));
const rowGroups = jsonRows(await query(`SELECT DISTINCT file_name AS file, row_group_id AS id,
  row_group_num_rows AS num_rows FROM parquet_metadata($1) ORDER BY file_name, row_group_id`));
const ordinals = existsSync(path)
  ? (await parquetMetadataAsync(await asyncBufferFromFile(path))).row_groups.map((g) => g.ordinal ?? null)
  : null;
const fileMeta = columnsOnly ? [] : jsonRows(await query('SELECT * FROM parquet_file_metadata($1)'));
const kv = columnsOnly
  ? []
  : jsonRows(await query('SELECT decode(key) AS key, decode(value) AS value FROM parquet_kv_metadata($1)'));

function describeField(field) {
  const type = field.type;
  const out = {
    name: field.name,
    nullable: field.nullable,
    type: type.toString(),
    typeId: type.typeId,
    children: (type.children ?? []).map(describeField),
    metadata: Object.fromEntries(field.metadata ?? new Map()),
  };
  if (type.bitWidth !== undefined) out.bitWidth = type.bitWidth;
  if (type.isSigned !== undefined) out.isSigned = type.isSigned;
  if (type.precision !== undefined) out.precision = type.precision;
  return out;
}

let arrowSchema = null;
const entry = kv.find((e) => e.key === 'ARROW:schema');
if (entry) {
  const bytes = Buffer.from(entry.value, 'base64');
  const reader = new MessageReader(bytes);
  const decoded = reader.readSchema(true);
  arrowSchema = {
    fields: decoded.fields.map(describeField),
    metadata: Object.fromEntries(decoded.metadata ?? new Map()),
    messageBytes: bytes.length,
  };
}

const secondRows = hyparquetRows
  ? await parquetReadObjects({ file: await asyncBufferFromFile(path), compressors, columns: columnsOnly ?? undefined })
  : null;

console.log(JSON.stringify({
  columns, rows: jsonRows(data), schema, metadata, rowGroups, ordinals, file: fileMeta, kv, arrowSchema,
  hyparquetRows: secondRows,
}, (_, v) => (typeof v === 'bigint' ? v.toString() : v)));
