'use strict';
// The inspector page of the real program in Debian's Chromium: rows appear by the page's own reload,
// Replay re-sends to the target, and text from a captured request is shown, never run.
//
// Usage: node inspector.test.js <path of the talvane-quayhook binary>
// Set QUAYHOOK_BROWSER_SCREENSHOT=<file.png> to keep a picture of the page with its rows.

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

let chromium;
try {
  ({ chromium } = require('playwright-core'));
} catch (err) {
  throw new Error(`playwright-core is missing; run scripts/install-deps (npm ci in ${__dirname}): ${err.message}`);
}

const binary = process.argv[2];
// The page reloads itself every 3 s; a row must show up well within this.
const ROW_WAIT_MS = 10_000;
const STEP_TIMEOUT_MS = 30_000;
// The whole run, kept under the 120 s that CTest allows.
const OVERALL_LIMIT_MS = 105_000;

// Everything this test started, so that it can be ended whatever happens.
const started = { program: null, context: null, target: null, dirs: [] };

function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not in this directory
    }
  }
  return null;
}

function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  started.dirs.push(dir);
  return dir;
}

// The developer's service: keeps every request and answers 200 {"ok":true}.
function startTarget() {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end('{"ok":true}');
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve({ server, requests, port: server.address().port }));
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the program and resolves once it announces its listener; rejects when it ends first.
function startProgram(targetPort, port) {
  const child = spawn(binary, ['--target', String(targetPort), '--port', String(port)], {
    // Nothing on PATH, so no cloudflared is found and the tunnel step gives up at once.
    env: { PATH: tempDir('quayhook-empty-path-'), QUAYHOOK_UPDATE_FEED: '', NO_COLOR: '1', HOME: os.tmpdir() },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  started.program = child;
  let out = '';
  let err = '';
  child.stderr.on('data', (chunk) => { err += chunk; });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('Ingress live at')) resolve(child);
    });
    child.once('error', reject);
    child.once('exit', (code, signal) =>
      reject(new Error(`program ended (${code ?? signal}) before listening\nstdout:\n${out}\nstderr:\n${err}`)));
  });
}

// Sends one request to the program with Node's own client; resolves with status and body.
function send(port, method, target, body) {
  return new Promise((resolve, reject) => {
    const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) };
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.setTimeout(STEP_TIMEOUT_MS, () => req.destroy(new Error(`${method} ${target} timed out`)));
    req.once('error', reject);
    req.end(body);
  });
}

// The first row whose Method & Path cell ends with `wantedPath`, read from one document in one go,
// with what that document ran. Waits for the row, also across the page's own reloads.
async function findRow(page, wantedPath) {
  const deadline = Date.now() + ROW_WAIT_MS;
  for (;;) {
    try {
      const found = await page.waitForFunction((wanted) => {
        for (const row of document.querySelectorAll('tbody tr')) {
          const cells = [...row.querySelectorAll('td')];
          if (cells.length === 7 && cells[1].textContent.endsWith(' ' + wanted)) {
            return {
              texts: cells.map((c) => c.textContent),
              statusColor: getComputedStyle(cells[2].querySelector('span')).color,
              pwned: typeof window.__pwned,
              markupElements: document.querySelectorAll('tbody script, tbody img').length,
            };
          }
        }
        return null;
      }, wantedPath, { timeout: Math.max(1, deadline - Date.now()) });
      return await found.jsonValue();
    } catch (err) {
      if (Date.now() > deadline || !/context was destroyed|navigat/i.test(String(err))) throw err;
    }
  }
}

function rowLocator(page, wantedPath) {
  return page.locator('tbody tr').filter({ has: page.locator('td:nth-child(2)', { hasText: wantedPath }) });
}

let program;
let target;
let page;

before(async () => {
  assert.ok(binary, 'usage: node inspector.test.js <talvane-quayhook binary>');
  const browserPath = findOnPath('chromium');
  assert.ok(browserPath, 'chromium is not on PATH; run scripts/install-deps');

  target = await startTarget();
  started.target = target.server;
  // Another process may take the probed port before the program binds it: try a fresh one.
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    try {
      await startProgram(target.port, port);
      program = { port };
      break;
    } catch (err) {
      if (attempt === 3) throw err;
    }
  }

  // This machine has no internet: keep Chromium from reaching for it.
  started.context = await chromium.launchPersistentContext(tempDir('quayhook-chromium-'), {
    executablePath: browserPath,
    headless: true,
    chromiumSandbox: false,
    timeout: STEP_TIMEOUT_MS,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  // The site icon would be captured as a webhook like any other request; keep the table to ours.
  await started.context.route('**/favicon.ico', (route) => route.abort());
  page = started.context.pages()[0] || await started.context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
}, { timeout: 45_000 });

after(async () => {
  if (started.context) {
    const closing = started.context.close().catch(() => {});
    await Promise.race([closing, new Promise((resolve) => setTimeout(resolve, 10_000).unref())]);
  }
  if (started.program && started.program.exitCode === null) started.program.kill('SIGKILL');
  if (started.target) {
    started.target.closeAllConnections?.();
    started.target.close();
  }
  for (const dir of started.dirs) fs.rmSync(dir, { recursive: true, force: true, maxRetries: 3 });
}, { timeout: 30_000 });

// Whatever way this process ends, the program does not outlive it (Playwright ends its browser).
process.on('exit', () => {
  if (started.program && started.program.exitCode === null) started.program.kill('SIGKILL');
});
// A step that never settles leaves the test runner waiting on the children for ever, hooks unrun:
// give up before CTest's limit, so that the exit handlers above still end everything.
setTimeout(() => {
  console.error(`# gave up after ${OVERALL_LIMIT_MS} ms`);
  process.exit(1);
}, OVERALL_LIMIT_MS).unref();

test('a captured webhook shows up by the page reload and replays to the target', { timeout: 45_000 }, async () => {
  const base = `http://127.0.0.1:${program.port}`;
  await page.goto(base + '/');
  assert.equal(await page.title(), 'Talvane Quayhook — Real-Time Webhook Hub & Inspector');
  const empty = page.locator('tbody td[colspan="7"]');
  assert.equal(await empty.textContent(),
    'No webhooks captured yet. Point Razorpay / Stripe to your Talvane Tunnel URL to inspect traffic live.');

  const body = JSON.stringify({ event: 'payment.captured', amount: 4200 });
  const captured = await send(program.port, 'POST', '/hooks/pay', body);
  assert.deepEqual(captured, { status: 200, body: '{"ok":true}' });

  // No reload from the test: the page's own timer brings the row in.
  const row = await findRow(page, '/hooks/pay');
  const [id, methodPath, status, signature, latency, preview, action] = row.texts;
  assert.match(id, /^whk_[0-9a-f]{12,}$/);
  assert.equal(methodPath, 'POST /hooks/pay');
  assert.equal(status, '200');
  assert.equal(row.statusColor, 'rgb(16, 185, 129)');
  assert.equal(signature, 'NO SECRET');
  assert.match(latency, /^\d+ ms$/);
  assert.equal(preview, body);
  assert.equal(action, 'Replay ↻');

  // Click just after a fresh load, so the 3 s reload cannot cut the replay short.
  await page.waitForEvent('load', { timeout: ROW_WAIT_MS });
  const dialogShown = page.waitForEvent('dialog', { timeout: STEP_TIMEOUT_MS });
  await rowLocator(page, '/hooks/pay').getByRole('button', { name: 'Replay ↻' }).click();
  const dialog = await dialogShown;
  const message = dialog.message();
  await dialog.accept();
  assert.equal(dialog.type(), 'alert');
  assert.match(message, /^Replay Result: Status 200 in \d+ms$/);

  // The target answered the replay before the page could show its status.
  const posts = target.requests.filter((r) => r.method === 'POST' && r.url === '/hooks/pay');
  assert.equal(posts.length, 2, JSON.stringify(target.requests));
  assert.equal(posts[1].body, body);
  assert.equal(posts[1].headers['content-type'], 'application/json');
});

test('a path and a body holding markup are shown as text and never run', { timeout: 45_000 }, async () => {
  const scriptPath = '/x<script>window.__pwned=1</script>';
  const markupBody = '<img src=x onerror="window.__pwned=2">';
  // The client may refuse such a path as a URL (a 502 then); the capture is stored either way.
  const captured = await send(program.port, 'POST', scriptPath, markupBody);

  const row = await findRow(page, scriptPath);
  assert.equal(row.texts[1], 'POST ' + scriptPath);
  assert.equal(row.texts[2], String(captured.status));
  assert.equal(row.texts[5], markupBody);
  assert.equal(row.pwned, 'undefined');
  assert.equal(row.markupElements, 0);

  if (process.env.QUAYHOOK_BROWSER_SCREENSHOT) {
    await page.screenshot({ path: process.env.QUAYHOOK_BROWSER_SCREENSHOT, fullPage: true });
  }
});
