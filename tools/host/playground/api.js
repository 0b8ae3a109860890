// Calls of plugin-host's JSON interface. Each carries the page's token (from the URL plugin-host
// printed) in the header the server asks for.
const token = new URLSearchParams(location.search).get('token') || '';

// A failed call: the message and whose fault it is ("plugin", "downstream" or "plugin-host").
export class CallError extends Error {
  constructor(message, source) {
    super(message);
    this.source = source || 'plugin-host';
  }
}

export async function call(name, body, method = 'POST') {
  let res;
  try {
    res = await fetch(`api/${name}`, {
      method,
      headers: { 'X-Playground-Token': token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new CallError(`plugin-host cannot be reached: ${e.message}`);
  }
  let out;
  try {
    out = await res.json();
  } catch {
    throw new CallError(`plugin-host answered ${res.status} ${res.statusText}`);
  }
  if (!res.ok) throw new CallError(out.error || `HTTP ${res.status}`, out.errorSource);
  return out;
}

// A resource route of the plugin ("/tables", ...) with a JSON body; its JSON answer.
export async function resource(path, body = {}) {
  const r = await call('resource', { path, body });
  let value = r.body;
  try {
    value = JSON.parse(r.body);
  } catch {
    // A plain-text answer (an error message) stays text.
  }
  if (r.status >= 400) {
    throw new CallError(`${path}: ${typeof value === 'string' ? value : r.body}`, 'downstream');
  }
  return value;
}
