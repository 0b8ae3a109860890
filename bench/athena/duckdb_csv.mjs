// Loads a query's result object (CSV) into typed columns with DuckDB on one thread: the floor of
// the CPU time that reading the same object costs the plugin. Prints one JSON line:
//   {"cpu_s": 0.45, "wall_s": 0.47, "rows": 1000000}
// with the process CPU time and wall time of the load alone (not the start of node or DuckDB).
// usage: node duckdb_csv.mjs CSV_FILE EXPECTED_ROWS
import { DuckDBInstance } from '@duckdb/node-api';

const [file, expectedText] = process.argv.slice(2);
const expected = Number(expectedText);
if (!file || !Number.isInteger(expected) || expected < 0) {
  console.error('usage: node duckdb_csv.mjs CSV_FILE EXPECTED_ROWS');
  process.exit(2);
}

const instance = await DuckDBInstance.create(':memory:');
const connection = await instance.connect();
await connection.run('SET threads=1');

// The object's columns, named and typed: nothing is sniffed. Every value is quoted; an empty
// unquoted field is a NULL and a quoted empty one an empty text.
const path = `'${file.replaceAll("'", "''")}'`;
const load = `CREATE TABLE t AS SELECT * FROM read_csv(${path},
  header = true, delim = ',', quote = '"', escape = '"', nullstr = '', allow_quoted_nulls = false,
  auto_detect = false,
  columns = {'id': 'BIGINT', 'value': 'DOUBLE', 'name': 'VARCHAR', 'ok': 'BOOLEAN',
             'ts': 'TIMESTAMP', 'day': 'DATE'})`;

const cpu0 = process.cpuUsage();
const t0 = process.hrtime.bigint();
await connection.run(load);
const wall = Number(process.hrtime.bigint() - t0) / 1e9;
const cpu = process.cpuUsage(cpu0);

const reader = await connection.runAndReadAll('SELECT count(*) FROM t');
const rows = Number(reader.getRows()[0][0]);
connection.closeSync();
instance.closeSync();
if (rows !== expected) {
  console.error(`duckdb_csv: loaded ${rows} rows, expected ${expected}`);
  process.exit(1);
}
console.log(JSON.stringify({ cpu_s: (cpu.user + cpu.system) / 1e6, wall_s: wall, rows }));
