// plugin-host serve's playground page in a real browser: Debian's Chromium, headless, driven by
// puppeteer-core, against the real plugin and athena-local with its demo data. Saves a screenshot
// of the chart as playground.png in the output folder.
//
// node playground_test.mjs --plugin-host EXE --plugin EXE --athena-local EXE --out DIR
// Exits 77 (skipped) when Chromium or the npm packages are missing (scripts/setup installs them).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = {};
for (let i = 2; i + 1 < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, '')] = process.argv[i + 1];
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

let puppeteer;
try {
  puppeteer = (await import(path.join(here, 'node_modules/puppeteer-core/lib/esm/puppeteer/puppeteer-core.js'))).default;
} catch {
  console.log('SKIP: puppeteer-core is not installed in tests/e2e/playground (run scripts/setup)');
  process.exit(77);
}
if (!fs.existsSync(chromium)) {
  console.log(`SKIP: ${chromium} is missing (run scripts/setup)`);
  process.exit(77);
}
for (const k of ['plugin-host', 'plugin', 'athena-local', 'out']) {
  if (!args[k]) throw new Error(`--${k} is missing`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'playground-test-'));
const children = [];
let browser;
let page;
let url; // the URL plugin-host printed
let settingsFile;
const accessKey = 'AKIDPLAYGROUND' + Math.random().toString(36).slice(2, 8).toUpperCase();
const secretKey = 'secret-' + Math.random().toString(36).slice(2);
const consoleErrors = [];

// Starts a program and resolves with its first line of standard output.
function startProcess(exe, argv, env) {
  const child = spawn(exe, argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  children.push(child);
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: child.stdout });
    lines.once('line', (line) => resolve(line.trim()));
    child.once('exit', (code) => reject(new Error(`${path.basename(exe)} exited (${code}): ${stderr}`)));
  });
}

// A request to plugin-host with chosen headers (Host and Origin included).
function request(target, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    if (body !== undefined) headers = { ...headers, 'Content-Length': Buffer.byteLength(body) };
    const req = http.request(target, { method, headers }, (res) => {
      let text = '';
      res.on('data', (d) => {
        text += d;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, text }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const token = () => new URL(url).searchParams.get('token');
const origin = () => new URL(url).origin;

// A call of the page's JSON interface from the test itself.
async function api(name, body, method = 'POST') {
  const res = await request(`${origin()}/api/${name}`, {
    method,
    headers: { 'X-Playground-Token': token(), 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  assert.equal(res.status, 200, res.text);
  return JSON.parse(res.text);
}

const text = (sel) => page.$eval(sel, (e) => e.textContent);

async function setSQL(sql) {
  await page.$eval('#sql', (e, v) => {
    e.value = v;
  }, sql);
}

async function waitText(sel, needle, timeout = 20000) {
  await page.waitForFunction(
    (s, n) => document.querySelector(s) && document.querySelector(s).textContent.includes(n),
    { timeout }, sel, needle,
  );
}

describe('playground page', { timeout: 150000 }, () => {
  before(async () => {
    const endpoint = await startProcess(args['athena-local'],
      ['--demo', '--port', '0', '--data', path.join(work, 'data'), '--min-run-time', '1500ms'],
      { ATHENA_LOCAL_ACCESS_KEY: accessKey, ATHENA_LOCAL_SECRET_KEY: secretKey });
    settingsFile = path.join(work, 'settings.json');
    fs.writeFileSync(settingsFile, JSON.stringify({
      pluginId: 'tavolin-athena-datasource',
      dataSource: {
        id: 1, uid: 'athena-local', name: 'Athena (local)',
        jsonData: {
          authType: 'keys', defaultRegion: 'us-east-1', endpoint, catalog: 'AwsDataCatalog',
          database: 'demo', workgroup: 'primary', outputLocation: 's3://athena-local-results/',
        },
        decryptedSecureJsonData: { accessKey, secretKey },
      },
    }, null, 2), { mode: 0o600 });
    url = await startProcess(args['plugin-host'],
      ['-settings', settingsFile, '-env', 'TZ=UTC', args.plugin, 'serve', '-port', '0'], {});
    browser = await puppeteer.launch({
      executablePath: chromium,
      userDataDir: path.join(work, 'chromium'),
      defaultViewport: { width: 1400, height: 1000 },
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = await browser.newPage();
    page.on('console', (m) => {
      if (m.type() === 'error') consoleErrors.push(m.text());
    });
    page.on('pageerror', (e) => consoleErrors.push(e.message));
  });

  after(async () => {
    if (browser) await browser.close();
    for (const c of children) c.kill('SIGTERM');
    fs.rmSync(work, { recursive: true, force: true });
  });

  it('prints a loopback URL with a token and refuses every request without it', async () => {
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{48}$/);
    const res = await page.goto(`${origin()}/`);
    assert.equal(res.status(), 403);
    assert.match(await page.content(), /needs its token/);
    for (const [what, target, headers] of [
      ['a wrong token', `${origin()}/?token=${'0'.repeat(48)}`, {}],
      ['the token only as a query parameter', `${origin()}/api/settings?token=${token()}`, {}],
      ['another Host', url, { Host: `attacker.example:${new URL(url).port}` }],
      ['another site', `${origin()}/api/settings`, { Origin: 'http://attacker.example', 'X-Playground-Token': token() }],
    ]) {
      const r = await request(target, { headers });
      assert.equal(r.status, 403, what);
    }
    const big = await request(`${origin()}/api/query`, {
      method: 'POST', headers: { 'X-Playground-Token': token() }, body: 'x'.repeat(2 << 20),
    });
    assert.equal(big.status, 413);
  });

  it('loads with the token and never hands out a secret', async () => {
    const res = await page.goto(url);
    assert.equal(res.status(), 200);
    await page.waitForSelector('body[data-ready="true"]', { timeout: 30000 });
    assert.equal(await page.$eval('[data-key="authType"]', (e) => e.value), 'keys');
    assert.match(await page.$eval('[data-secret="secretKey"]', (e) => e.placeholder), /configured/);
    const settings = await request(`${origin()}/api/settings`, { headers: { 'X-Playground-Token': token() } });
    assert.ok(!settings.text.includes(secretKey));
    assert.deepEqual(JSON.parse(settings.text).dataSource.secureJsonFields, { accessKey: true, secretKey: true });
  });

  it('checks health', async () => {
    await page.click('#health');
    await waitText('#health-result', 'Data source is working');
  });

  it('lists the demo tables and columns in the pickers and completes their names', async () => {
    const options = (sel) => page.$$eval(`${sel} option`, (os) => os.map((o) => o.value).filter((v) => v));
    await page.waitForFunction(() => document.querySelectorAll('#pick-column option').length > 1);
    assert.deepEqual((await options('#pick-table')).sort(), ['requests', 'services']);
    assert.equal(await page.$eval('#pick-table', (e) => e.value), 'requests');
    assert.deepEqual((await options('#pick-column')).sort(),
      ['bytes', 'cached', 'day', 'latency_ms', 'method', 'path', 'region', 'service', 'status', 'time']);

    const before = await page.$eval('#sql', (e) => e.value);
    await page.focus('#sql');
    await page.$eval('#sql', (e) => e.setSelectionRange(e.value.length, e.value.length));
    await page.keyboard.type(' lat');
    await page.waitForSelector('#completion:not([hidden]) li');
    assert.deepEqual(await page.$$eval('#completion li', (ls) => ls.map((l) => l.textContent)), ['latency_ms']);
    await page.keyboard.press('Tab');
    assert.ok((await page.$eval('#sql', (e) => e.value)).endsWith(' latency_ms'));
    await setSQL(before);
  });

  let query; // the time series query the page ran
  it('draws the demo time series as one line per series with every point of the frame', async () => {
    const sent = page.waitForRequest((r) => r.url().endsWith('/api/query'));
    await page.click('#run');
    query = JSON.parse((await sent).postData()).queries[0];
    await page.waitForFunction(() => document.querySelector('#chart').dataset.points > 0, { timeout: 30000 });
    // The same query answered as frame JSON: the page decoded the Arrow form of it.
    const frame = (await api('query', { queries: [query], format: 'json' })).results.A.frames[0];
    const numberFields = frame.schema.fields.filter((f) => f.type === 'number');
    assert.ok(numberFields.length >= 2, 'one series per service');
    assert.equal(await page.$eval('#chart', (e) => Number(e.dataset.series)), numberFields.length);
    assert.equal(await page.$eval('#chart', (e) => Number(e.dataset.points)), frame.data.values[0].length);
    const legend = await page.$$eval('#chart .u-legend .u-series .u-label', (ls) => ls.map((l) => l.textContent));
    assert.deepEqual(legend, ['Time', ...numberFields.map((f) => `${f.name} {service="${f.labels.service}"}`)]);
    assert.ok(await page.$('#chart canvas'));
    // Hovering shows the values of the point under the cursor.
    const box = await (await page.$('#chart .u-over')).boundingBox();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2);
    await page.waitForFunction(() => [...document.querySelectorAll('#chart .u-legend .u-value')]
      .slice(1).some((v) => /\d/.test(v.textContent)));
    const shot = path.join(args.out, 'playground.png');
    await page.screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);

    await page.click('[data-tab="table"]');
    const rows = await page.$$eval('#table tbody tr', (trs) => trs.length);
    assert.equal(rows, frame.data.values[0].length);
    const types = await page.$$eval('#table th .type', (ts) => ts.map((t) => t.textContent));
    assert.equal(types[0], 'time.Time');
    // Sorting by a series: its column reads in order afterwards, and the other way on a second click.
    const column = async () => page.$$eval('#table tbody tr td:nth-child(2)',
      (tds) => tds.map((t) => (t.textContent === 'null' ? null : Number(t.textContent))));
    await page.click('#table th:nth-child(2)');
    const ascending = (await column()).filter((v) => v !== null);
    assert.deepEqual(ascending, [...ascending].sort((a, b) => a - b));
    await page.click('#table th:nth-child(2)');
    const descending = (await column()).filter((v) => v !== null);
    assert.deepEqual(descending, [...ascending].reverse());
  });

  it('shows the frame meta: statistics with the data scanned and the cost, the SQL and the query ID', async () => {
    await page.click('[data-tab="inspector"]');
    const inspector = await text('#inspector');
    assert.match(inspector, /Data scanned[\d.]+ \w+/);
    assert.match(inspector, /Estimated cost\$[\d.e-]+/);
    assert.match(inspector, /Query ID[0-9a-f-]{36}/);
    assert.match(inspector, /BETWEEN TIMESTAMP '/); // the macros expanded
  });

  it('shows a SQL error where the user looks, with its source', async () => {
    const before = await page.$eval('#sql', (e) => e.value);
    await setSQL('SELEC 1');
    await page.click('#run');
    await page.waitForSelector('#error:not([hidden])', { timeout: 20000 });
    assert.equal(await page.$eval('#error', (e) => e.dataset.source), 'downstream');
    assert.match(await text('#error'), /^Error \(downstream\) .*SELEC/);
    await setSQL(before);
  });

  it('runs an asynchronous query from started through running to finished', async () => {
    await setSQL('SELECT service, count(*) AS requests FROM requests WHERE $__timeFilter(time) GROUP BY service ORDER BY 2 DESC');
    await page.select('#format', '1');
    await page.click('#run-async');
    await page.waitForSelector('#async-states li[data-state="finished"]', { timeout: 30000 });
    const states = await page.$$eval('#async-states li', (ls) => ls.map((l) => l.dataset.state));
    assert.equal(states[0], 'started');
    assert.ok(states.includes('running'), states.join(' '));
    assert.equal(states.at(-1), 'finished');
    assert.ok(await page.$eval('#error', (e) => e.hidden));
    const rows = await page.$$eval('#table tbody tr', (trs) => trs.length);
    assert.ok(rows >= 2);
  });

  it('cancels a running asynchronous query on athena-local', async () => {
    await setSQL('-- athena-local:min-run-time=60s\nSELECT count(*) FROM requests');
    const started = Date.now();
    await page.click('#run-async');
    await page.waitForSelector('#async-states li[data-state="running"]', { timeout: 20000 });
    await page.click('#cancel');
    await page.waitForSelector('#async-states li[data-state="canceled"]', { timeout: 20000 });
    // The service itself reports the query stopped, long before its 60 s were up.
    assert.match(await text('#async-states li[data-state="canceled"]'), /cancel/i);
    assert.ok(Date.now() - started < 30000);
  });

  it('applies a settings change as a new instance, and keeps the settings file', async () => {
    const original = fs.readFileSync(settingsFile, 'utf8');
    const updated = await text('#updated');
    // A wrong secret key: athena-local refuses the signature.
    await page.type('[data-secret="secretKey"]', 'wrong');
    await page.click('#health');
    await page.waitForSelector('#health-result.bad', { timeout: 20000 });
    assert.notEqual(await text('#updated'), updated);
    await page.type('[data-secret="secretKey"]', secretKey);
    await page.click('#health');
    await waitText('#health-result', 'Data source is working');

    // Without a price the frames carry no cost.
    await page.$eval('[data-key="pricePerTB"]', (e) => {
      e.value = '0';
    });
    await page.click('#save');
    await page.waitForFunction(() => !document.querySelector('[data-secret="secretKey"]').value);
    await page.select('#format', '0');
    await setSQL(query.rawSql);
    await page.click('#run');
    await waitText('#inspector', 'FROM_UNIXTIME', 30000);
    assert.match(await text('#inspector'), /Data scanned/);
    assert.doesNotMatch(await text('#inspector'), /Estimated cost/);
    assert.equal(fs.readFileSync(settingsFile, 'utf8'), original);
    assert.deepEqual(consoleErrors.filter((e) => !/status of 403/.test(e)), []);
  });
});
