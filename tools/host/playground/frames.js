// Frames as the page uses them, from either encoding the plugin answers with:
//   {name, refId, meta, fields: [{name, type, itemType, labels, config, values}]}
// type is the frame JSON's type word ("number", "string", "time", "boolean", "other", "enum"),
// itemType the field type ("float64", "*time.Time" when nullable, ...). Times are milliseconds
// since the epoch (the sub-millisecond rest as a fraction); 64-bit integers are numbers; nulls
// are null; NaN and the infinities are themselves.

// A frame JSON object (schema and data).
export function fromJSON(obj) {
  if (obj.error) throw new Error(obj.error);
  const schema = obj.schema || {};
  const data = obj.data || { values: [] };
  const fields = (schema.fields || []).map((f, k) => {
    let values = (data.values[k] || []).slice();
    const entities = data.entities && data.entities[k];
    if (entities) {
      for (const [key, v] of [['NaN', NaN], ['Inf', Infinity], ['NegInf', -Infinity]]) {
        for (const i of entities[key] || []) values[i] = v;
      }
    }
    const nanos = data.nanos && data.nanos[k];
    if (nanos) values = values.map((v, i) => (v === null ? v : v + nanos[i] / 1e6));
    const info = f.typeInfo || {};
    return {
      name: f.name || '',
      type: f.type,
      itemType: (info.nullable ? '*' : '') + (info.frame || ''),
      labels: f.labels || null,
      config: f.config || null,
      values,
    };
  });
  return { name: schema.name || '', refId: schema.refId || '', meta: schema.meta || null, fields };
}

function arrowItemType(t, tstype) {
  const { Type } = window.Arrow;
  switch (t.typeId) {
    case Type.Int:
      if (tstype === 'enum') return 'enum';
      return `${t.isSigned ? 'int' : 'uint'}${t.bitWidth}`;
    case Type.Float:
      return t.precision === 1 ? 'float32' : 'float64';
    case Type.Utf8:
      return 'string';
    case Type.Bool:
      return 'bool';
    case Type.Timestamp:
      return 'time.Time';
    case Type.Binary:
      return 'json.RawMessage';
    default:
      return String(t);
  }
}

function parseJSON(text, fallback) {
  try {
    return text ? JSON.parse(text) : fallback;
  } catch {
    return fallback;
  }
}

// One Arrow IPC file, Base64-encoded, decoded with the Apache Arrow library. The schema comes
// from the file's footer as written: the library's tables and record batches give every field of
// one name the metadata of the last of them, and a time series has one field per series, all of
// one name with different labels.
export function fromArrow(base64) {
  const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
  const reader = window.Arrow.RecordBatchFileReader.from(bytes);
  reader.open();
  const batches = [];
  for (let b = 0; b < reader.numRecordBatches; b++) batches.push(reader.readRecordBatch(b));
  const { schema } = reader;
  const md = schema.metadata;
  const text = new TextDecoder();
  const fields = schema.fields.map((f, k) => {
    const tstype = f.metadata.get('tstype') || '';
    const values = [];
    for (const batch of batches) {
      const col = batch.getChildAt(k);
      for (let i = 0; i < col.length; i++) {
        let v = col.isValid(i) ? col.get(i) : null;
        if (typeof v === 'bigint') v = Number(v);
        else if (v instanceof Uint8Array) v = text.decode(v);
        values.push(v);
      }
    }
    return {
      name: f.name,
      type: tstype,
      itemType: (f.nullable ? '*' : '') + arrowItemType(f.type, tstype),
      labels: parseJSON(f.metadata.get('labels'), null),
      config: parseJSON(f.metadata.get('config'), null),
      values,
    };
  });
  return {
    name: md.get('name') || '',
    refId: md.get('refId') || '',
    meta: parseJSON(md.get('meta'), null),
    fields,
  };
}

// The frames of one query's result as the interface answers it ({format, results}).
export function decodeFrames(format, result) {
  return (result.frames || []).map((f) => (format === 'arrow' ? fromArrow(f) : fromJSON(f)));
}

// The name a field is shown by: its display name from the data source, else its name with its
// labels.
export function displayName(field) {
  if (field.config && field.config.displayNameFromDS) return field.config.displayNameFromDS;
  const labels = field.labels ? Object.entries(field.labels) : [];
  if (!labels.length) return field.name || 'value';
  return `${field.name} {${labels.map(([k, v]) => `${k}="${v}"`).join(', ')}}`;
}

export function rowCount(frame) {
  return frame.fields.length ? frame.fields[0].values.length : 0;
}
