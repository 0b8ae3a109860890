// Reads Arrow IPC files with the reference JavaScript Arrow library and prints, for each file
// given on the command line, a JSON description: schema metadata, fields (name, type,
// nullability, metadata) and every column's values. Used by the C++ tests as an independent
// decoder of our Arrow writer.
//
// Values: integers of 64 bits and timestamps as decimal strings (exact), other integers as
// numbers, floats as numbers or the strings "NaN", "Infinity", "-Infinity", texts as strings,
// binary values as their UTF-8 text, booleans as booleans, nulls as null.
import { readFileSync } from 'node:fs';
import { RecordBatchFileReader, Type } from 'apache-arrow';

function typeInfo(t) {
  const out = { name: Type[t.typeId], text: String(t) };
  if ('bitWidth' in t) out.bitWidth = t.bitWidth;
  if ('isSigned' in t) out.isSigned = t.isSigned;
  if ('precision' in t) out.precision = t.precision;
  if ('unit' in t) out.unit = t.unit;
  if ('timezone' in t) out.timezone = t.timezone ?? null;
  return out;
}

function mapToObject(m) {
  const o = {};
  for (const [k, v] of m) o[k] = v;
  return o;
}

function cell(col, data, i) {
  if (!col.isValid(i)) return null;
  const t = col.type;
  switch (t.typeId) {
    case Type.Int:
      if (t.bitWidth === 64) return data.values[data.offset + i].toString();
      return Number(col.get(i));
    case Type.Timestamp:
      return data.values[data.offset + i].toString();
    case Type.Float: {
      const v = col.get(i);
      if (Number.isNaN(v)) return 'NaN';
      if (v === Infinity) return 'Infinity';
      if (v === -Infinity) return '-Infinity';
      return v;
    }
    case Type.Binary:
      return new TextDecoder().decode(col.get(i));
    default:
      return col.get(i);
  }
}

function describe(path) {
  const reader = RecordBatchFileReader.from(readFileSync(path));
  reader.open();
  const schema = reader.schema;
  const batches = [];
  for (let b = 0; b < reader.numRecordBatches; b++) batches.push(reader.readRecordBatch(b));
  const columns = schema.fields.map((f, k) => {
    const values = [];
    let nullCount = 0;
    for (const batch of batches) {
      const col = batch.getChildAt(k);
      for (const data of col.data) nullCount += data.nullCount;
      for (let i = 0; i < col.length; i++) values.push(cell(col, col.data[0], i));
    }
    return { values, nullCount };
  });
  return {
    numRecordBatches: reader.numRecordBatches,
    numRows: batches.reduce((n, b) => n + b.numRows, 0),
    metadata: mapToObject(schema.metadata),
    fields: schema.fields.map((f) => ({
      name: f.name,
      nullable: f.nullable,
      type: typeInfo(f.type),
      metadata: mapToObject(f.metadata),
    })),
    columns,
  };
}

const out = [];
for (const path of process.argv.slice(2)) {
  try {
    out.push({ path, ...describe(path) });
  } catch (e) {
    out.push({ path, error: String(e && e.stack ? e.stack : e) });
  }
}
process.stdout.write(JSON.stringify(out) + '\n');
