// The playground page: the data source's settings, a query editor with the editor's pickers and
// completion, synchronous and asynchronous runs, and the result as a chart, a table and the
// frames' metadata. Everything goes through plugin-host's JSON interface to the real plugin.
import { call, resource, CallError } from './api.js';
import { drawable, drawChart } from './chart.js';
import { decodeFrames, rowCount } from './frames.js';
import { renderTable } from './table.js';

const $ = (sel) => document.querySelector(sel);
const $$ = (sel) => [...document.querySelectorAll(sel)];

const macros = [
  ["$__timeFilter(time)", 'the column within the time range'],
  ["$__timeGroup(time, '1h')", 'the time rounded down to the interval'],
  ['$__timeFrom()', 'the range start, a TIMESTAMP'],
  ['$__timeTo()', 'the range end, a TIMESTAMP'],
  ['$__dateFilter(day)', 'a DATE column within the range'],
  ['$__unixEpochFilter(ts)', 'Unix seconds within the range'],
  ["$__unixEpochGroup(ts, '1h')", 'Unix seconds rounded down to the interval'],
  ["$__parseTime(text, 'yyyy-MM-dd')", 'a text column read as a time'],
  ['$__rawTimeFrom()', 'the range start as text'],
  ['$__rawTimeTo()', 'the range end as text'],
  ['$__interval', 'the interval between points, such as 1m'],
  ['$__interval_ms', 'the same in milliseconds'],
];

const defaultSQL = `SELECT $__timeGroup(time, '1h') AS time, service, count(*) AS requests
FROM requests
WHERE $__timeFilter(time)
GROUP BY 1, 2
ORDER BY 1`;

const rangeMillis = { '1h': 3600e3, '6h': 6 * 3600e3, '24h': 24 * 3600e3, '7d': 7 * 24 * 3600e3 };

// ---- errors -----------------------------------------------------------------------------------

function showError(e) {
  const box = $('#error');
  const source = e instanceof CallError ? e.source : 'page';
  box.dataset.source = source;
  box.replaceChildren();
  const tag = document.createElement('strong');
  tag.textContent = `Error (${source})`;
  box.append(tag, ' ', e.message);
  box.hidden = false;
}

function clearError() {
  $('#error').hidden = true;
}

// ---- settings ---------------------------------------------------------------------------------

let settings = null; // the data source as the interface last answered it
let settingsDirty = false;

function showAuthFields() {
  const auth = $('[data-key="authType"]').value;
  for (const el of $$('#settings [data-auth]')) el.hidden = !el.dataset.auth.split(' ').includes(auth);
}

function fillSettings(s) {
  settings = s;
  const jd = s.dataSource.jsonData;
  for (const el of $$('#settings [data-key]')) {
    const v = jd[el.dataset.key];
    if (el.dataset.kind === 'bool') el.checked = v === true;
    else if (el.dataset.kind === 'mode') el.value = v === true || v === false ? String(v) : '';
    else el.value = v === undefined || v === null ? '' : String(v);
  }
  if (!$('[data-key="authType"]').value) $('[data-key="authType"]').value = 'default';
  for (const el of $$('#settings [data-secret]')) {
    el.value = '';
    const set = s.dataSource.secureJsonFields[el.dataset.secret];
    el.placeholder = set ? 'configured (type to replace)' : 'not set';
  }
  showAuthFields();
  settingsDirty = false;
  const updated = s.dataSource.lastUpdatedMS;
  const when = updated ? new Date(updated).toLocaleString() : 'as started';
  $('#updated').textContent = `${s.dataSource.name} (${s.dataSource.uid}) · updated ${when}`;
  $('#settings-note').textContent = s.save
    ? `Saved changes are written to ${s.settingsFile}.`
    : 'Saved changes last until plugin-host stops' +
      (s.settingsFile ? ` (${s.settingsFile} is left as it is; serve -save writes to it).` : '.');
}

function formJSONData() {
  const jd = { ...settings.dataSource.jsonData };
  for (const el of $$('#settings [data-key]')) {
    const k = el.dataset.key;
    if (el.dataset.kind === 'bool') {
      if (el.checked) jd[k] = true;
      else delete jd[k];
    } else if (el.dataset.kind === 'mode') {
      // Absent is the automatic mode; true and false force it.
      if (el.value === '') delete jd[k];
      else jd[k] = el.value === 'true';
    } else if (el.value === '') {
      delete jd[k];
    } else {
      jd[k] = el.dataset.kind === 'number' ? Number(el.value) : el.value;
    }
  }
  return jd;
}

async function saveSettings() {
  const secureJsonData = {};
  for (const el of $$('#settings [data-secret]')) if (el.value) secureJsonData[el.dataset.secret] = el.value;
  fillSettings(await call('settings', { jsonData: formJSONData(), secureJsonData }, 'PUT'));
  // A new instance may see other catalogs, databases and tables.
  loadPickers().catch(showError);
}

async function checkHealth() {
  const out = $('#health-result');
  out.hidden = false;
  out.className = 'status';
  out.textContent = 'Checking…';
  try {
    if (settingsDirty) await saveSettings();
    const h = await call('health');
    out.className = `status ${h.status === 'OK' ? 'ok' : 'bad'}`;
    out.textContent = h.message || h.status;
  } catch (e) {
    out.className = 'status bad';
    out.textContent = `${e.message} (${e.source})`;
  }
}

// ---- pickers and completion ---------------------------------------------------------------------

let tables = [];
let columns = [];

function fillSelect(sel, values, first) {
  const keep = sel.value;
  sel.replaceChildren(new Option(first, ''), ...values.map((v) => new Option(v, v)));
  if (values.includes(keep)) sel.value = keep;
}

function fillDatalist(id, values) {
  $(id).replaceChildren(...values.map((v) => new Option(v, v)));
}

// The connection's options as the editor's routes take them.
function scope() {
  return {
    catalog: $('#pick-catalog').value || '__default',
    database: $('#pick-database').value || '__default',
  };
}

async function loadPickers() {
  const [catalogs, workgroups] = await Promise.all([resource('/catalogs'), resource('/workgroups')]);
  fillSelect($('#pick-catalog'), catalogs || [], '(data source default)');
  fillDatalist('#catalog-list', catalogs || []);
  fillDatalist('#workgroup-list', workgroups || []);
  await loadDatabases();
}

async function loadDatabases() {
  const databases = (await resource('/databases', { catalog: scope().catalog })) || [];
  fillSelect($('#pick-database'), databases, '(data source default)');
  fillDatalist('#database-list', databases);
  await loadTables();
}

async function loadTables() {
  tables = (await resource('/tables', scope())) || [];
  const pick = $('#pick-table');
  fillSelect(pick, tables, '(choose a table)');
  // The table the SQL names, so that its columns complete from the start.
  const words = new Set($('#sql').value.split(/\W+/));
  if (!pick.value) pick.value = tables.find((t) => words.has(t)) || '';
  await loadColumns();
}

async function loadColumns() {
  const table = $('#pick-table').value;
  columns = table ? (await resource('/columns', { ...scope(), table })) || [] : [];
  fillSelect($('#pick-column'), columns, '(choose a column)');
}

function insertText(text) {
  const sql = $('#sql');
  const { selectionStart: a, selectionEnd: b } = sql;
  sql.setRangeText(text, a, b, 'end');
  sql.focus();
}

let completion = { start: 0, items: [], index: 0 };

function updateCompletion() {
  const sql = $('#sql');
  const end = sql.selectionStart;
  let start = end;
  while (start > 0 && /\w/.test(sql.value[start - 1])) start--;
  const word = sql.value.slice(start, end).toLowerCase();
  const words = [...new Set([...tables, ...columns])];
  const items = word ? words.filter((w) => w.toLowerCase().startsWith(word) && w.toLowerCase() !== word) : [];
  completion = { start, items, index: 0 };
  renderCompletion();
}

function renderCompletion() {
  const list = $('#completion');
  list.replaceChildren(...completion.items.map((w, i) => {
    const li = document.createElement('li');
    li.textContent = w;
    li.dataset.kind = tables.includes(w) ? 'table' : 'column';
    if (i === completion.index) li.className = 'selected';
    li.addEventListener('mousedown', (e) => {
      e.preventDefault();
      acceptCompletion(i);
    });
    return li;
  }));
  list.hidden = completion.items.length === 0;
}

function acceptCompletion(i) {
  const sql = $('#sql');
  sql.setRangeText(completion.items[i], completion.start, sql.selectionStart, 'end');
  completion.items = [];
  renderCompletion();
}

function onEditorKey(e) {
  if (!completion.items.length) return;
  if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
    const n = completion.items.length;
    completion.index = (completion.index + (e.key === 'ArrowDown' ? 1 : n - 1)) % n;
    renderCompletion();
  } else if (e.key === 'Tab' || e.key === 'Enter') {
    acceptCompletion(completion.index);
  } else if (e.key === 'Escape') {
    completion.items = [];
    renderCompletion();
  } else {
    return;
  }
  e.preventDefault();
}

// ---- queries ----------------------------------------------------------------------------------

function timeRange() {
  if ($('#range').value !== 'custom') {
    const to = Date.now();
    return { from: to - rangeMillis[$('#range').value], to };
  }
  const from = new Date($('#range-from').value).getTime();
  const to = new Date($('#range-to').value).getTime();
  if (!(from < to)) throw new Error('the custom time range needs a start before its end');
  return { from, to };
}

function buildQuery() {
  const { from, to } = timeRange();
  const maxDataPoints = Math.max(100, $('#chart').clientWidth || 1000);
  const q = {
    refId: 'A',
    rawSql: $('#sql').value,
    format: Number($('#format').value),
    timeRange: { from, to },
    maxDataPoints,
    intervalMs: Math.max(1000, Math.floor((to - from) / maxDataPoints)),
  };
  const args = {};
  if ($('#pick-catalog').value) args.catalog = $('#pick-catalog').value;
  if ($('#pick-database').value) args.database = $('#pick-database').value;
  if (Object.keys(args).length) q.connectionArgs = args;
  return q;
}

function formatStat(s) {
  const v = s.value;
  switch (s.unit) {
    case 'bytes': {
      const units = ['bytes', 'KiB', 'MiB', 'GiB', 'TiB'];
      let x = v;
      let u = 0;
      while (x >= 1024 && u < units.length - 1) {
        x /= 1024;
        u++;
      }
      return u === 0 ? `${v} bytes` : `${x.toFixed(1)} ${units[u]} (${v} bytes)`;
    }
    case 'ms':
      return `${v} ms`;
    case 'currencyUSD':
      return v === 0 ? '$0' : `$${v < 0.01 ? v.toPrecision(3) : v.toFixed(2)}`;
    case 'bool_yes_no':
      return v ? 'yes' : 'no';
    default:
      return `${v}${s.unit ? ` ${s.unit}` : ''}`;
  }
}

function element(tag, text, className) {
  const el = document.createElement(tag);
  if (text !== undefined) el.textContent = text;
  if (className) el.className = className;
  return el;
}

function renderInspector(el, frames, result) {
  el.replaceChildren();
  const head = element('p', `Status ${result.status}` +
    (result.error ? ` · error from ${result.errorSource || 'plugin'}: ${result.error}` : ''));
  el.append(head);
  frames.forEach((f, i) => {
    const sec = element('section', undefined, 'frame-meta');
    const meta = f.meta || {};
    sec.append(element('h3', `Frame ${i + 1}${f.name ? ` · ${f.name}` : ''}` +
      `${meta.type ? ` · ${meta.type}` : ''} · ${rowCount(f)} rows, ${f.fields.length} fields`));
    const custom = meta.custom && typeof meta.custom === 'object' ? meta.custom : {};
    const facts = element('dl');
    for (const [k, v] of Object.entries(custom)) {
      facts.append(element('dt', k === 'queryID' ? 'Query ID' : k), element('dd', String(v)));
    }
    if (facts.children.length) sec.append(facts);
    if (meta.stats && meta.stats.length) {
      const t = element('table', undefined, 'stats');
      for (const s of meta.stats) {
        const tr = t.insertRow();
        tr.append(element('th', s.displayName || ''), element('td', formatStat(s)));
      }
      sec.append(t);
    }
    for (const n of meta.notices || []) {
      sec.append(element('p', `${n.severity}: ${n.text}`, `notice ${n.severity}`));
    }
    if (meta.executedQueryString) {
      sec.append(element('h4', 'Executed SQL'), element('pre', meta.executedQueryString, 'sql'));
    }
    const raw = element('details');
    raw.append(element('summary', 'Frame meta (JSON)'), element('pre', JSON.stringify(meta, null, 2)));
    sec.append(raw);
    el.append(sec);
  });
}

function showTab(name) {
  for (const b of $$('.tabs [data-tab]')) b.classList.toggle('active', b.dataset.tab === name);
  for (const t of $$('#result .tab')) t.hidden = t.id !== name;
}

function showResult(format, result) {
  const frames = decodeFrames(format, result);
  if (result.error) showError(new CallError(result.error, result.errorSource || 'plugin'));
  const rows = frames.reduce((n, f) => n + rowCount(f), 0);
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  $('#result-summary').textContent = `${plural(frames.length, 'frame')}, ${plural(rows, 'row')} · ${format}`;
  const canDraw = drawable(frames);
  showTab(canDraw ? 'chart' : result.error ? 'inspector' : 'table');
  drawChart($('#chart'), frames);
  const tableBox = $('#table');
  tableBox.replaceChildren();
  for (const f of frames) {
    const box = element('div');
    renderTable(box, f);
    tableBox.append(box);
  }
  renderInspector($('#inspector'), frames, result);
}

function setRunning(running) {
  $('#run').disabled = running;
  $('#run-async').disabled = running;
}

async function run() {
  clearError();
  setRunning(true);
  try {
    const out = await call('query', { queries: [buildQuery()], format: $('#wire').value });
    showResult(out.format, Object.values(out.results)[0]);
  } catch (e) {
    showError(e);
  } finally {
    setRunning(false);
  }
}

let asyncRun = null;

function addState(state, note) {
  const list = $('#async-states');
  const last = list.lastElementChild;
  if (last && last.dataset.state === state && !note) return;
  const li = element('li', note ? `${state}: ${note}` : state);
  li.dataset.state = state;
  list.append(li);
}

async function runAsync() {
  clearError();
  $('#async-states').replaceChildren();
  setRunning(true);
  const query = buildQuery();
  const format = $('#wire').value;
  const me = { id: '', canceled: false };
  asyncRun = me;
  $('#cancel').disabled = false;
  try {
    let out = await call('async/start', { query, format });
    for (;;) {
      const result = Object.values(out.results)[0];
      if (result.error) {
        if (me.canceled) addState('canceled', result.error);
        else {
          addState('failed');
          showResult(out.format, result);
        }
        break;
      }
      const frames = decodeFrames(out.format, result);
      const custom = (frames[0] && frames[0].meta && frames[0].meta.custom) || {};
      me.id = custom.queryID || me.id;
      addState(custom.status || 'unknown');
      if (custom.status === 'finished') {
        showResult(out.format, result);
        break;
      }
      if (['canceled', 'failed'].includes(custom.status)) break;
      await new Promise((r) => setTimeout(r, 300));
      out = await call('async/status', { query, queryID: me.id, format });
    }
  } catch (e) {
    addState('failed');
    showError(e);
  } finally {
    asyncRun = null;
    $('#cancel').disabled = true;
    setRunning(false);
  }
}

async function cancelAsync() {
  const me = asyncRun;
  if (!me || !me.id) return;
  me.canceled = true;
  $('#cancel').disabled = true;
  try {
    await call('async/cancel', { queryID: me.id });
  } catch (e) {
    showError(e);
  }
}

// ---- wiring -----------------------------------------------------------------------------------

function setUp() {
  $('#sql').value = defaultSQL;
  $('#macros ul').replaceChildren(...macros.map(([m, what]) => {
    const li = element('li');
    const code = element('code', m);
    code.title = 'insert';
    code.addEventListener('click', () => insertText(m));
    li.append(code, element('span', what));
    return li;
  }));
  $('#settings').addEventListener('input', () => {
    settingsDirty = true;
  });
  $('[data-key="authType"]').addEventListener('change', showAuthFields);
  $('#settings').addEventListener('submit', (e) => {
    e.preventDefault();
    saveSettings().catch(showError);
  });
  $('#health').addEventListener('click', checkHealth);
  $('#pick-catalog').addEventListener('change', () => loadDatabases().catch(showError));
  $('#pick-database').addEventListener('change', () => loadTables().catch(showError));
  $('#pick-table').addEventListener('change', () => {
    if ($('#pick-table').value) insertText($('#pick-table').value);
    loadColumns().catch(showError);
  });
  $('#pick-column').addEventListener('change', () => {
    if ($('#pick-column').value) insertText($('#pick-column').value);
  });
  $('#sql').addEventListener('input', updateCompletion);
  $('#sql').addEventListener('keydown', onEditorKey);
  $('#sql').addEventListener('blur', () => {
    completion.items = [];
    renderCompletion();
  });
  $('#range').addEventListener('change', () => {
    const custom = $('#range').value === 'custom';
    $('#custom-range').hidden = !custom;
    if (custom && !$('#range-from').value) {
      const local = (ms) => new Date(ms - new Date().getTimezoneOffset() * 60e3).toISOString().slice(0, 16);
      $('#range-from').value = local(Date.now() - rangeMillis['24h']);
      $('#range-to').value = local(Date.now());
    }
  });
  $('#run').addEventListener('click', run);
  $('#run-async').addEventListener('click', runAsync);
  $('#cancel').addEventListener('click', cancelAsync);
  for (const b of $$('.tabs [data-tab]')) b.addEventListener('click', () => showTab(b.dataset.tab));
}

async function start() {
  setUp();
  try {
    fillSettings(await call('settings', undefined, 'GET'));
  } catch (e) {
    showError(e);
    return;
  }
  await loadPickers().catch(showError);
  document.body.dataset.ready = 'true';
}

start();
