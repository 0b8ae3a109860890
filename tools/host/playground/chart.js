// The time-series chart: one line per number field of every frame that has a time field, on one
// time axis, with a legend that shows the values under the cursor (uPlot).
import uPlot from './lib/uPlot.esm.js';
import { displayName } from './frames.js';

const colors = ['#3274d9', '#e0752d', '#56a64b', '#c4162a', '#8f3bb8', '#f2cc0c', '#1f78c1',
  '#ba43a9', '#705da0', '#508642'];

let chart = null;

// The columns uPlot draws: [times, series...] per frame, rows in time order, each number that is
// not finite drawn as a gap.
function tableOf(frame) {
  const time = frame.fields.find((f) => f.type === 'time');
  const numbers = frame.fields.filter((f) => f.type === 'number');
  if (!time || !numbers.length) return null;
  const order = time.values.map((_, i) => i).filter((i) => time.values[i] !== null);
  order.sort((a, b) => time.values[a] - time.values[b]);
  const columns = [order.map((i) => time.values[i])];
  for (const f of numbers) {
    columns.push(order.map((i) => (Number.isFinite(f.values[i]) ? f.values[i] : null)));
  }
  return { columns, labels: numbers.map(displayName) };
}

// Whether the frames hold anything to draw.
export function drawable(frames) {
  return frames.some((f) => tableOf(f) !== null);
}

// Draws the frames into `el`, replacing the chart drawn before. The element's data-series and
// data-points attributes tell what was drawn.
export function drawChart(el, frames) {
  if (chart) chart.destroy();
  chart = null;
  el.replaceChildren();
  const tables = frames.map(tableOf).filter((t) => t);
  if (!tables.length) {
    el.dataset.series = '0';
    el.dataset.points = '0';
    return;
  }
  const data = tables.length === 1 ? tables[0].columns : uPlot.join(tables.map((t) => t.columns));
  const labels = tables.flatMap((t) => t.labels);
  const series = [{ label: 'Time' }].concat(
    labels.map((label, i) => ({
      label,
      stroke: colors[i % colors.length],
      width: 1.5,
      points: { show: data[0].length < 60 },
    })),
  );
  chart = new uPlot(
    {
      width: Math.max(el.clientWidth, 300),
      height: 320,
      ms: 1,
      series,
      axes: [{}, { size: 60 }],
      legend: { live: true },
    },
    data,
    el,
  );
  el.dataset.series = String(labels.length);
  el.dataset.points = String(data[0].length);
}

window.addEventListener('resize', () => {
  if (chart) chart.setSize({ width: Math.max(chart.root.parentElement.clientWidth, 300), height: 320 });
});
