// The result table: one column per field, headed by its name and type; a click on a header sorts
// the rows by that column (again: the other way round).
import { displayName, rowCount } from './frames.js';

const kMaxRows = 1000;

function formatValue(field, v) {
  if (v === null || v === undefined) return null;
  if (field.type === 'time') {
    const d = new Date(Math.floor(v));
    return Number.isNaN(d.getTime()) ? String(v) : d.toISOString().replace('T', ' ').replace('Z', '');
  }
  return String(v);
}

function compare(a, b) {
  if (a === b) return 0;
  if (a === null) return 1; // nulls last
  if (b === null) return -1;
  if (typeof a === 'number' && typeof b === 'number') {
    if (Number.isNaN(a)) return Number.isNaN(b) ? 0 : 1;
    if (Number.isNaN(b)) return -1;
    return a - b;
  }
  return String(a) < String(b) ? -1 : 1;
}

export function renderTable(el, frame) {
  el.replaceChildren();
  if (!frame) return;
  const n = rowCount(frame);
  let order = [...Array(n).keys()];
  let sortField = -1;
  let descending = false;

  const table = document.createElement('table');
  table.className = 'result';
  const head = table.createTHead().insertRow();
  frame.fields.forEach((f, k) => {
    const th = document.createElement('th');
    th.innerHTML = '<span class="name"></span><span class="type"></span>';
    th.querySelector('.name').textContent = displayName(f);
    th.querySelector('.type').textContent = f.itemType || f.type;
    th.title = 'sort by this column';
    th.addEventListener('click', () => {
      descending = sortField === k ? !descending : false;
      sortField = k;
      const values = f.values;
      order.sort((a, b) => compare(values[a], values[b]) * (descending ? -1 : 1));
      for (const other of head.children) other.removeAttribute('aria-sort');
      th.setAttribute('aria-sort', descending ? 'descending' : 'ascending');
      fillBody();
    });
    head.appendChild(th);
  });
  const body = table.createTBody();
  const fillBody = () => {
    body.replaceChildren();
    for (const i of order.slice(0, kMaxRows)) {
      const tr = body.insertRow();
      for (const f of frame.fields) {
        const td = tr.insertCell();
        const text = formatValue(f, f.values[i]);
        if (text === null) {
          td.textContent = 'null';
          td.className = 'null';
        } else {
          td.textContent = text;
          if (f.type === 'number') td.className = 'number';
        }
      }
    }
  };
  fillBody();
  const caption = table.createCaption();
  caption.textContent = `${n} row${n === 1 ? '' : 's'}` +
    (n > kMaxRows ? `, the first ${kMaxRows} shown` : '') + (frame.name ? ` · ${frame.name}` : '');
  el.appendChild(table);
}
