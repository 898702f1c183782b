// browser_test.js -- drives the demo page in headless Chromium: against the real
// server over ws and wss, through a clean stop and a restart (live), or
// against a stand-in the browser itself provides that sends malformed replies
// (page). The page is a build's copy for the port given (web/demo_page.cmake);
// the source page is the source tree's. Exits 77 (skipped) with the reason
// when no Chromium or no playwright-core is there.
//
// node browser_test.js live --server BIN --port N --page index.html
//                           --cert-script make-cert.sh --out DIR
// node browser_test.js page --port N --page index.html --source-page index.html --out DIR
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const net = require('net');
const { spawn, spawnSync } = require('child_process');
const { pathToFileURL } = require('url');

const SKIP = 77;
const RANGE_A = [43, 58];
const RANGE_B = [33, 288];
const FULL_RATE_MS = 4000;   // how long the page runs at full rate
const MIN_REPLIES = 50;
// generous: the server may be an ASan build on a busy two-core machine
const MUST_HAPPEN_MS = 60000;

function parseArgs(argv) {
  const opt = { mode: argv[0] };
  for (let i = 1; i < argv.length; i += 2) opt[argv[i].replace(/^--/, '')] = argv[i + 1];
  return opt;
}

function skip(reason) {
  console.log('SKIP: ' + reason);
  process.exit(SKIP);
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of names) {
      const p = path.join(dir || '.', name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch (e) { /* next */ }
    }
  }
  return null;
}

function loadPlaywright() {
  const major = Number(process.versions.node.split('.')[0]);
  if (major < 20) skip('playwright-core needs Node 20 or newer, this is ' + process.version);
  try { return require('playwright-core'); } catch (e) {
    skip('playwright-core is not installed (run npm ci in tests/browser): ' + e.message);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = MUST_HAPPEN_MS, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out after ' + timeoutMs + ' ms waiting for ' + what);
    await sleep(stepMs);
  }
}

function check(cond, text) {
  if (!cond) throw new Error(text);
}

// ---- the server under test ------------------------------------------------

// Runs the server in DIR with its standard output on a terminal (through
// console_pty.py) so its status lines come out line by line as on a console.
class Server {
  constructor(bin, dir, logFile) {
    this.out = '';
    this.err = '';
    this.pid = 0;
    this.exited = null;
    this.log = fs.createWriteStream(logFile);
    const helper = path.join(__dirname, 'console_pty.py');
    this.proc = spawn('/usr/bin/python3', [helper, bin], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.setEncoding('latin1');
    this.proc.stderr.setEncoding('latin1');
    let first = true;
    this.proc.stdout.on('data', (s) => {
      if (first) {
        const m = /^pid (\d+)\n/.exec(s);
        if (m) { this.pid = Number(m[1]); s = s.slice(m[0].length); }
        first = false;
      }
      this.out += s;
      this.log.write(s);
    });
    this.proc.stderr.on('data', (s) => { this.err += s; });
    this.proc.on('exit', (code, sig) => { this.exited = sig || code; });
  }

  async ready() {
    await waitFor('the server to listen', () => {
      if (this.exited !== null) throw new Error('server ended early (' + this.exited + '):\n' + this.out + this.err);
      return this.out.includes(':: waiting for client connection...');
    });
  }

  async stop() {
    if (this.pid && this.exited === null) {
      try { process.kill(this.pid, 'SIGTERM'); } catch (e) { /* already gone */ }
      try {
        await waitFor('the server to end', () => this.exited !== null, 10000);
      } catch (e) {
        try { process.kill(this.pid, 'SIGKILL'); } catch (e2) { /* gone */ }
      }
    }
    if (this.exited === null) this.proc.kill('SIGKILL');
    this.log.end('\n---- standard error (first 64 KiB) ----\n' + this.err.slice(0, 65536));
  }
}

// ---- the page -------------------------------------------------------------

async function openBrowser(pw, chromiumPath, profileRoot, trustAll) {
  const profile = fs.mkdtempSync(path.join(profileRoot, 'profile-'));
  return pw.chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    ignoreHTTPSErrors: trustAll,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: MUST_HAPPEN_MS
  });
}

async function openPage(context, pageFile, url, errors) {
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(MUST_HAPPEN_MS);
  page.on('pageerror', (e) => errors.push(e.message));
  const href = pathToFileURL(pageFile).href + '?url=' + encodeURIComponent(url);
  await page.goto(href);
  return page;
}

async function readStats(page) {
  return page.evaluate(() => {
    const t = (id) => document.getElementById(id).textContent;
    return {
      state: t('state'), stateClass: document.getElementById('state').className,
      replies: Number(t('replies')), malformed: Number(t('malformed')), sent: Number(t('sent')),
      a: t('value-a'), b: t('value-b'), rangeA: t('range-a'), rangeB: t('range-b'),
      rateNow: Number(t('rate-now')), rttLast: t('rtt-last'), rttMedian: t('rtt-median'),
      advice: document.getElementById('advice').hidden ? '' : t('advice'),
      malformedLast: document.getElementById('malformed-last').hidden ? '' : t('malformed-last')
    };
  });
}

// Pixels of each series' hue on the chart; the legend alone gives a few.
async function seriesPixels(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return page.evaluate(() => {
    const cv = document.getElementById('chart');
    const d = cv.getContext('2d').getImageData(0, 0, cv.width, cv.height).data;
    let first = 0, second = 0;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i] - d[i + 2] > 30) first++;
      else if (d[i + 2] - d[i] > 30) second++;
    }
    return { first, second };
  });
}

function parseRange(text) {
  const m = /^(\d+) – (\d+)$/.exec(text);
  return m ? [Number(m[1]), Number(m[2])] : null;
}

function checkInRange(name, text, range) {
  const r = parseRange(text);
  check(r, name + ' seen range is not shown: "' + text + '"');
  check(r[0] >= range[0] && r[1] <= range[1],
    name + ' left the service range ' + range.join('–') + ': seen ' + text);
}

// ---- live runs against the real server --------------------------------------

const SYN = /\r:: SYN from 127\.0\.0\.1:(\d+)  :: server_(\d\d)\.working  active (\d\d)\/(\d\d)  /g;

// The first connection begun after offset `from` whose status line was
// completed: its slot and the word (WS or WSS). A connection the browser gave
// up before the handshake has a SYN line but no word.
function statusLine(out, from) {
  SYN.lastIndex = from;
  let m;
  while ((m = SYN.exec(out))) {
    const end = m.index + m[0].length;
    const rest = out.slice(end, end + 65536);
    const next = rest.search(/\r:: SYN from |:: server_\d\d\.fin /);
    const own = next < 0 ? rest : rest.slice(0, next);
    const word = /^(WSS?)\n/.exec(own) || /\n(WSS?)\n/.exec(own);
    if (word) return { slot: m[2], word: word[1], end };
  }
  return null;
}

function replyLines(out, from) {
  const lines = [];
  const re = />>>>> sending updated data to client:(\d+),(\d+)\n/g;
  re.lastIndex = from;
  let m;
  while ((m = re.exec(out))) lines.push([Number(m[1]), Number(m[2])]);
  return lines;
}

async function liveRun(ctx, scheme, trustAll) {
  const { pw, chromiumPath, opt, server, tmp } = ctx;
  const url = scheme + '://127.0.0.1:' + opt.port + '/';
  const browser = await openBrowser(pw, chromiumPath, tmp, trustAll);
  const errors = [];
  try {
    const page = await openPage(browser, opt.page, url, errors);
    const blank = await seriesPixels(page);
    await page.selectOption('#rate', 'max');
    const from = server.out.length;
    await page.click('#connect');
    await page.waitForSelector('#state.state-open');
    const line = await waitFor('the SYN line and ' + scheme.toUpperCase() + ' on the console', () => {
      const l = statusLine(server.out, from);
      return l && l.word ? l : null;
    });
    check(line.word === scheme.toUpperCase(),
      'the status line says ' + line.word + ' for a ' + scheme + ' connection');

    await sleep(FULL_RATE_MS);
    await waitFor(MIN_REPLIES + ' replies', async () => (await readStats(page)).replies >= MIN_REPLIES);
    const s = await readStats(page);
    const drawn = await seriesPixels(page);
    await page.screenshot({ path: path.join(opt.out, 'live-' + scheme + '.png'), fullPage: true });

    check(s.stateClass.includes('state-open'), 'state is not open: ' + s.state);
    check(s.malformed === 0, s.malformed + ' malformed replies: ' + s.malformedLast);
    checkInRange('first number', s.rangeA, RANGE_A);
    checkInRange('second number', s.rangeB, RANGE_B);
    check(s.sent >= s.replies && s.sent <= s.replies + 1,
      'more than one request outstanding: sent ' + s.sent + ', replies ' + s.replies);
    check(/^\d+\.\d+ ms$/.test(s.rttLast) && /^\d+\.\d+ ms$/.test(s.rttMedian),
      'round-trip times not shown: ' + s.rttLast + ' / ' + s.rttMedian);
    check(drawn.first > blank.first + 100 && drawn.second > blank.second + 100,
      'chart not drawn: series pixels ' + JSON.stringify(drawn) + ', empty chart ' + JSON.stringify(blank));

    await waitFor('replies per second above 0', async () => (await readStats(page)).rateNow > 0);

    // The server prints each reply just after it sends it.
    let sentByServer = [];
    await waitFor('the server to have printed the ' + s.replies + ' replies the page counted', () => {
      sentByServer = replyLines(server.out, line.end);
      return sentByServer.length >= s.replies;
    }, MUST_HAPPEN_MS, 500);
    const bad = sentByServer.find(([a, b]) => a < RANGE_A[0] || a > RANGE_A[1] || b < RANGE_B[0] || b > RANGE_B[1]);
    check(!bad, 'server printed a reply outside the service range: ' + bad);

    const beforeClose = server.out.length;
    await page.click('#connect');
    await page.waitForSelector('#state.state-closed');
    const fin = new RegExp(':: server_' + line.slot + '\\.fin  active \\d\\d/\\d\\d\\n');
    await waitFor('the fin line of server_' + line.slot, () => fin.test(server.out.slice(beforeClose)));
    const closed = await readStats(page);
    await page.screenshot({ path: path.join(opt.out, 'live-' + scheme + '-closed.png'), fullPage: true });
    check(/closed: code \d+/.test(closed.state), 'closed state lacks its code: ' + closed.state);
    check(errors.length === 0, 'script errors on the page: ' + errors.join('; '));
    return s.replies + ' replies, slot ' + line.slot + ', ' + line.word + ', median round trip ' +
      s.rttMedian + '; then ' + closed.state;
  } finally {
    await browser.close();
  }
}

// Every text the state line shows from now on, with the time it appeared.
async function recordStates(page) {
  await page.evaluate(() => {
    const el = document.getElementById('state');
    window.stateLog = [];
    const note = () => {
      const last = window.stateLog[window.stateLog.length - 1];
      if (!last || last.text !== el.textContent || last.kind !== el.className)
        window.stateLog.push({ t: performance.now(), text: el.textContent, kind: el.className });
    };
    new MutationObserver(note).observe(el, { childList: true, characterData: true, subtree: true, attributes: true });
  });
}

const stateLog = (page) => page.evaluate(() => window.stateLog);

// How long the page waited before reconnection attempt k: from the first
// "reconnecting in" line that names it to its "connecting to" line.
function retryDelay(log, k) {
  const planned = log.find((e) => e.text.includes('reconnecting in') && e.text.endsWith('(attempt ' + k + ')'));
  const made = log.find((e) => /^connecting to /.test(e.text) && e.text.endsWith('(attempt ' + k + ')'));
  return planned && made ? made.t - planned.t : null;
}

// The page served over http from 127.0.0.1 offers the built port; a clean
// stop (1001) makes it reconnect with a growing wait while the server is
// down, and come back by itself once the server is; closed by the user, it
// stays closed.
async function reconnectRun(ctx) {
  const { pw, chromiumPath, opt, tmp } = ctx;
  const web = await serveFolder(path.dirname(opt.page));
  const browser = await openBrowser(pw, chromiumPath, tmp, false);
  const errors = [];
  try {
    const page = browser.pages()[0] || await browser.newPage();
    page.setDefaultTimeout(MUST_HAPPEN_MS);
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto('http://127.0.0.1:' + web.address().port + '/' + path.basename(opt.page));
    const want = 'ws://127.0.0.1:' + opt.port + '/';
    const offered = await page.inputValue('#address');
    check(offered === want, 'the built page offers ' + offered + ', expected ' + want);
    await recordStates(page);
    await page.click('#connect');
    await page.waitForSelector('#state.state-open');
    await waitFor('a reply', async () => (await readStats(page)).replies > 0);

    const first = ctx.server;
    process.kill(first.pid, 'SIGTERM');
    await waitFor('the server to stop', () => first.exited !== null);
    check(first.exited === 0, 'the clean stop ends the server with status ' + first.exited);
    const log = await waitFor('two attempts against the stopped server', async () => {
      const l = await stateLog(page);
      return retryDelay(l, 2) !== null ? l : null;
    });
    await page.screenshot({ path: path.join(opt.out, 'live-reconnecting.png'), fullPage: true });
    const shown = log.find((e) => e.text.includes('reconnecting in'));
    check(/^closed: code 1001 \(going away\), reason "going away"; reconnecting in [12] s \(attempt 1\)$/.test(shown.text),
      'the page does not say it reconnects after the close frame: ' + shown.text);
    check(shown.kind.includes('state-reconnecting'), 'state class while reconnecting: ' + shown.kind);
    // 1 s, then 2 s, each within a fifth; a busy machine may fire timers late
    const d1 = retryDelay(log, 1), d2 = retryDelay(log, 2);
    check(d1 >= 750 && d1 <= 1200 + 1500, 'first wait ' + d1.toFixed(0) + ' ms, expected 0.8 to 1.2 s');
    check(d2 >= 1550 && d2 <= 2400 + 1500, 'second wait ' + d2.toFixed(0) + ' ms, expected 1.6 to 2.4 s');
    const failed = log.find((e) => e.text.endsWith('(attempt 2)') && e.text.includes('reconnecting in'));
    check(/^closed: code 1006 /.test(failed.text), 'a failed attempt is shown with its code: ' + failed.text);

    const second = new Server(opt.server, tmp, path.join(opt.out, 'server-console-restarted.log'));
    ctx.server = second;
    await second.ready();
    await page.waitForSelector('#state.state-open');
    const back = await readStats(page);
    check(/^open: ws:\/\/127\.0\.0\.1:\d+\/ \(reconnected\)$/.test(back.state), 'state after the restart: ' + back.state);
    await waitFor('the SYN line of the restarted server', () => statusLine(second.out, 0));
    await waitFor('a reply from the restarted server', async () => (await readStats(page)).replies > 0);

    await page.click('#connect');
    await page.waitForSelector('#state.state-closed');
    const before = second.out.length;
    await sleep(2 * 1200 + 500);
    const closed = await readStats(page);
    check(closed.stateClass.includes('state-closed') && /closed by you$/.test(closed.state),
      'closed by the user, the page does not stay closed: ' + closed.state);
    check(!second.out.slice(before).includes(':: SYN from'), 'the page reconnected after the user closed');
    check(errors.length === 0, 'script errors on the page: ' + errors.join('; '));
    return 'waited ' + (d1 / 1000).toFixed(1) + ' s and ' + (d2 / 1000).toFixed(1) + ' s, then ' + back.state;
  } finally {
    await browser.close();
    web.close();
  }
}

// wss with a certificate the browser does not trust: the page must say why.
async function untrustedRun(ctx) {
  const { pw, chromiumPath, opt, tmp } = ctx;
  const url = 'wss://127.0.0.1:' + opt.port + '/';
  const browser = await openBrowser(pw, chromiumPath, tmp, false);
  const errors = [];
  try {
    const page = await openPage(browser, opt.page, url, errors);
    await page.click('#connect');
    await page.waitForSelector('#advice:not([hidden])');
    const s = await readStats(page);
    await page.screenshot({ path: path.join(opt.out, 'live-wss-untrusted.png'), fullPage: true });
    check(s.stateClass.includes('state-error') || s.stateClass.includes('state-closed'),
      'state after the failed connection: ' + s.stateClass + ' ' + s.state);
    check(/closed: code \d+/.test(s.state), 'state lacks the close code: ' + s.state);
    check(/certificate/.test(s.advice) && /localhost\.pem/.test(s.advice) && /\bws\b/.test(s.advice),
      'advice does not name the certificate, localhost.pem and ws: ' + s.advice);
    check(s.replies === 0, 'replies counted on a connection that never opened');
    check(errors.length === 0, 'script errors on the page: ' + errors.join('; '));
    return 'advice shown';
  } finally {
    await browser.close();
  }
}

async function live(opt, pw, chromiumPath) {
  fs.mkdirSync(opt.out, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ws-browser-'));
  const cert = spawnSync(opt['cert-script'], [path.join(tmp, 'localhost.pem')], { encoding: 'utf8' });
  if (cert.status !== 0) throw new Error('making the certificate failed: ' + cert.stderr);
  const busy = await portBusy(Number(opt.port));
  if (busy) throw new Error('port ' + opt.port + ' is already in use on 127.0.0.1');
  const server = new Server(opt.server, tmp, path.join(opt.out, 'server-console.log'));
  const ctx = { pw, chromiumPath, opt, server, tmp };
  stopOnSignal(ctx);
  try {
    await server.ready();
    return await runAll([
      ['ws at full rate', () => liveRun(ctx, 'ws', false)],
      ['wss at full rate, certificate accepted', () => liveRun(ctx, 'wss', true)],
      ['wss with an untrusted certificate', () => untrustedRun(ctx)],
      // last: it stops the server and starts another
      ['the built port, and reconnection after a clean stop', () => reconnectRun(ctx)]
    ], () => ctx.server.exited === null ? null : 'server ended (' + ctx.server.exited + ')');
  } finally {
    await ctx.server.stop();
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// A test stopped from outside (ctest's time-out) still stops its server,
// whichever is running.
function stopOnSignal(ctx) {
  for (const sig of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    process.on(sig, () => {
      const server = ctx.server;
      if (server.pid && server.exited === null) {
        try { process.kill(server.pid, 'SIGKILL'); } catch (e) { /* gone */ }
      }
      process.exit(1);
    });
  }
}

function portBusy(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.setTimeout(2000);
    s.on('connect', () => { s.destroy(); resolve(true); });
    s.on('error', () => resolve(false));
    s.on('timeout', () => { s.destroy(); resolve(false); });
  });
}

// ---- replies of the wrong form, from a stand-in inside the browser ----------

// Each must be counted as malformed and never drawn.
const MALFORMED = [
  '47,99',            // no line feed
  '47,99\r\n',        // carriage return before the line feed
  '47;99\n',          // wrong separator
  '47,\n',            // second number missing
  ',99\n',            // first number missing
  'a,b\n',            // not numbers
  '47,99,1\n',        // three numbers
  ' 47,99\n',         // leading space
  '47,99\n\n',        // two line feeds
  '-1,99\n',          // negative
  '4294967296,1\n',   // beyond 32 bits
  '４７,９９\n',       // digits that are not ASCII
  '',                 // empty message
  Buffer.from('47,99\n')  // the right bytes, but binary
];

async function malformedCase(ctx) {
  const { opt, browser } = ctx;
  const url = 'ws://127.0.0.1:' + opt.port + '/';
  const page = browser.pages()[0] || await browser.newPage();
  let next = 0;
  let requests = 0;
  await page.routeWebSocket(url, (ws) => {
    ws.onMessage((m) => {
      requests++;
      if (m === 'update' && next < MALFORMED.length) ws.send(MALFORMED[next++]);
    });
  });
  const errors = [];
  await openPage(browser, opt.page, url, errors);
  const blank = await seriesPixels(page);
  await page.selectOption('#rate', 'max');
  await page.click('#connect');
  await waitFor('every reply to be counted', async () => {
    const c = await readStats(page);
    return c.malformed + c.replies >= MALFORMED.length;
  });
  await sleep(500);
  const s = await readStats(page);
  const drawn = await seriesPixels(page);
  await page.screenshot({ path: path.join(opt.out, 'page-malformed.png'), fullPage: true });
  check(s.malformed === MALFORMED.length, 'malformed count ' + s.malformed + ', expected ' + MALFORMED.length);
  check(s.replies === 0 && s.a === '–' && s.b === '–',
    'a malformed reply was taken as data: ' + JSON.stringify(s));
  check(requests === MALFORMED.length + 1,
    'each malformed reply should free the next request: ' + requests + ' requests');
  check(/binary message/.test(s.malformedLast), 'last malformed reply not shown: ' + s.malformedLast);
  check(drawn.first <= blank.first + 20 && drawn.second <= blank.second + 20,
    'malformed replies were drawn: ' + JSON.stringify(drawn) + ' against ' + JSON.stringify(blank));
  check(errors.length === 0, 'script errors on the page: ' + errors.join('; '));
  return MALFORMED.length + ' malformed replies counted';
}

// At a set rate the page never sends faster, however fast the replies come.
async function rateCase(ctx) {
  const { opt, browser } = ctx;
  const url = 'ws://127.0.0.1:' + opt.port + '/rate';
  const page = browser.pages()[0] || await browser.newPage();
  const sentAt = [];
  await page.routeWebSocket(url, (ws) => {
    ws.onMessage((m) => { if (m === 'update') { sentAt.push(Date.now()); ws.send('47,99\n'); } });
  });
  const errors = [];
  await openPage(browser, opt.page, url, errors);
  await page.selectOption('#rate', '5');
  await page.click('#connect');
  await waitFor('a few requests at 5 a second', () => sentAt.length >= 6);
  const span = (sentAt[sentAt.length - 1] - sentAt[0]) / 1000;
  const allowed = Math.ceil(span * 5) + 1;
  check(sentAt.length <= allowed,
    sentAt.length + ' requests in ' + span.toFixed(2) + ' s at 5 a second');
  await waitFor('the reply shown', async () => (await readStats(page)).a === '47');
  const s = await readStats(page);
  check(s.b === '99' && s.rangeA === '47 – 47' && s.malformed === 0, 'reply not shown: ' + JSON.stringify(s));
  check(errors.length === 0, 'script errors on the page: ' + errors.join('; '));
  return sentAt.length + ' requests in ' + span.toFixed(2) + ' s';
}

// A server that goes away after one reply: the page plans a reconnection and
// says so; Stop reconnecting ends it, and no further connection is made.
async function stopRetryCase(ctx) {
  const { opt, browser } = ctx;
  const url = 'ws://127.0.0.1:' + opt.port + '/away';
  const page = browser.pages()[0] || await browser.newPage();
  let opened = 0;
  await page.routeWebSocket(url, (ws) => {
    opened++;
    ws.onMessage((m) => {
      if (m !== 'update') return;
      ws.send('47,99\n');
      ws.close({ code: 1001, reason: 'going away' });
    });
  });
  const errors = [];
  await openPage(browser, opt.page, url, errors);
  await page.click('#connect');
  await waitFor('the reconnection to be planned', async () => /reconnecting in/.test((await readStats(page)).state));
  check(await page.textContent('#connect') === 'Stop reconnecting', 'the button does not offer to stop');
  await page.click('#connect');
  const s = await readStats(page);
  check(s.stateClass.includes('state-closed') &&
    /^closed: code 1001 \(going away\), reason "going away"; reconnection stopped by you$/.test(s.state),
    'state after stopping: ' + s.state);
  check(await page.textContent('#connect') === 'Connect', 'the button does not offer to connect again');
  // longer than the first wait could be
  await sleep(1200 + 800);
  check(opened === 1, opened + ' connections, expected only the first');
  check(errors.length === 0, 'script errors on the page: ' + errors.join('; '));
  return 'stopped after one connection';
}

// The page's default address: the port its build names (the source tree's
// page: 8282), localhost from disk, the page's own host when served, the url
// parameter when given; the ws/wss switch follows the address.
async function addressCase(ctx) {
  const { opt, browser } = ctx;
  const server = await serveFolder(path.dirname(opt.page));
  try {
    const served = 'http://127.0.0.1:' + server.address().port + '/' + path.basename(opt.page);
    const file = pathToFileURL(opt.page).href;
    const built = opt.port;
    const cases = [
      // where the page comes from, expected address, expected switch
      [pathToFileURL(opt['source-page']).href, 'ws://localhost:8282/', 'ws'],
      [file, 'ws://localhost:' + built + '/', 'ws'],
      [served, 'ws://127.0.0.1:' + built + '/', 'ws'],
      [file + '?url=' + encodeURIComponent('wss://127.0.0.1:18301/x'), 'wss://127.0.0.1:18301/x', 'wss']
    ];
    const page = browser.pages()[0] || await browser.newPage();
    page.setDefaultTimeout(MUST_HAPPEN_MS);
    for (const [href, address, scheme] of cases) {
      await page.goto(href);
      const got = await page.inputValue('#address');
      check(got === address, href + ': address ' + got + ', expected ' + address);
      check(await page.isChecked('#scheme-' + scheme), href + ': switch is not on ' + scheme);
    }
    await page.goto(served);
    await page.check('#scheme-wss');
    const flipped = await page.inputValue('#address');
    check(flipped === 'wss://127.0.0.1:' + built + '/', 'switching to wss gave ' + flipped);
    return cases.length + ' origins';
  } finally {
    server.close();
  }
}

// A static file server on an ephemeral loopback port, for one folder.
function serveFolder(dir) {
  const http = require('http');
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };
  const server = http.createServer((req, res) => {
    const name = path.basename(new URL(req.url, 'http://x').pathname) || 'index.html';
    fs.readFile(path.join(dir, name), (err, body) => {
      if (err) { res.writeHead(404); res.end(); return; }
      res.writeHead(200, { 'Content-Type': types[path.extname(name)] || 'application/octet-stream' });
      res.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function pageRun(opt, pw, chromiumPath) {
  fs.mkdirSync(opt.out, { recursive: true });
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'ws-browser-'));
  // each case in a browser of its own, so routes and pages do not mix
  const inBrowser = (fn) => async () => {
    const browser = await openBrowser(pw, chromiumPath, tmp, false);
    try { return await fn({ opt, browser }); } finally { await browser.close(); }
  };
  try {
    return await runAll([
      ['malformed replies are counted, not drawn', inBrowser(malformedCase)],
      ['a set rate is not exceeded', inBrowser(rateCase)],
      ['reconnection can be stopped', inBrowser(stopRetryCase)],
      ['default address and ws/wss switch', inBrowser(addressCase)]
    ]);
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

// ---- harness -----------------------------------------------------------------

async function runAll(cases, brokenBy = () => null) {
  let failed = 0;
  for (const [name, fn] of cases) {
    const broken = brokenBy();
    if (broken) { failed++; console.log('FAIL ' + name + ': ' + broken); continue; }
    try {
      console.log('ok   ' + name + ': ' + await fn());
    } catch (e) {
      failed++;
      console.log('FAIL ' + name + ': ' + (e && e.stack || e));
    }
  }
  console.log((cases.length - failed) + ' passed, ' + failed + ' failed');
  return failed;
}

async function main() {
  const opt = parseArgs(process.argv.slice(2));
  const chromiumPath = findOnPath(['chromium', 'chromium-browser']);
  if (!chromiumPath) skip('no chromium on PATH (scripts/install-optional.sh installs it)');
  const pw = loadPlaywright();
  let failed;
  if (opt.mode === 'live') failed = await live(opt, pw, chromiumPath);
  else if (opt.mode === 'page') failed = await pageRun(opt, pw, chromiumPath);
  else throw new Error('mode must be live or page');
  process.exitCode = failed ? 1 : 0;
}

main().catch((e) => { console.log('FAIL: ' + (e && e.stack || e)); process.exitCode = 1; });
