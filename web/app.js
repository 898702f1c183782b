/* app.js -- the demo page's client: one WebSocket, one outstanding "update" at
 * a time, reconnection after the server went away, reply statistics and the
 * 60-second chart. Plain script, no modules, so the page also works when
 * opened straight from disk. */
(function () {
  'use strict';

  // The port the server was built with, from build.js (each build writes its
  // own copy of the page); the source tree's page knows no build and takes
  // the compiled-in default.
  var BUILD = window.WS_BUILD || {};
  var DEFAULT_PORT = BUILD.port || 8282;
  // Reconnection after a connection that was open ends without the user:
  // 1 s, then twice as long each failed attempt, at most 30 s, each spread
  // by up to a fifth either way so that pages do not all return at once
  // after a restart.
  var RETRY_FIRST_MS = 1000;
  var RETRY_MAX_MS = 30000;
  var RETRY_SPREAD = 0.2;
  // The server's replies: first number 43..58, second 33..288.
  var RANGE_A = [43, 58];
  var RANGE_B = [33, 288];
  var WINDOW_MS = 60000;
  var BUCKET_MS = 250;
  var RTT_KEEP = 100;
  // Past this without a reply the page says it is still waiting.
  var STALL_MS = 5000;
  // Buckets further apart than this are not joined by a line.
  var GAP_MS = 3000;
  var UINT32_MAX = 4294967295;

  var COLOR_A = '#d9480f';
  var COLOR_B = '#1864ab';

  var $ = function (id) { return document.getElementById(id); };
  var ui = {
    form: $('connect-form'), address: $('address'), button: $('connect'),
    wsRadio: $('scheme-ws'), wssRadio: $('scheme-wss'), rate: $('rate'),
    state: $('state'), advice: $('advice'),
    valueA: $('value-a'), valueB: $('value-b'), rateNow: $('rate-now'),
    rttLast: $('rtt-last'), rttMedian: $('rtt-median'), sent: $('sent'),
    replies: $('replies'), malformed: $('malformed'), malformedLast: $('malformed-last'),
    rangeA: $('range-a'), rangeB: $('range-b'), canvas: $('chart')
  };

  // ---- reply format -------------------------------------------------------

  // A reply is "%u,%u\n": two unsigned decimal numbers, a comma, a line feed.
  var REPLY = /^(\d{1,10}),(\d{1,10})\n$/;

  function parseReply(data) {
    if (typeof data !== 'string') return null;
    var m = REPLY.exec(data);
    if (!m) return null;
    var a = Number(m[1]), b = Number(m[2]);
    if (a > UINT32_MAX || b > UINT32_MAX) return null;
    return { a: a, b: b };
  }

  // ---- connection ---------------------------------------------------------

  var ws = null;
  var conn = null;      // per-connection state, see newConnection()
  var pumpTimer = 0;
  // The reconnection under way: attempts since the last open connection, the
  // timer of the next one and when it fires, and what ended the last one.
  var retry = { attempt: 0, timer: 0, at: 0, why: '' };

  function newConnection(url) {
    return {
      url: url, opened: false, errored: false, byUser: false,
      outstanding: false, sentAt: 0, lastSendAt: -Infinity,
      sent: 0, replies: 0, malformed: 0, lastMalformed: null,
      a: null, b: null, minA: Infinity, maxA: -Infinity, minB: Infinity, maxB: -Infinity,
      rttLast: null, rtts: [], rttNext: 0,
      arrivals: [], arrivalsHead: 0   // reply times; those before the head are over a second old
    };
  }

  function initialUrl() {
    var fromQuery = new URLSearchParams(location.search).get('url');
    if (fromQuery) return fromQuery;
    var served = location.protocol === 'http:' || location.protocol === 'https:';
    var host = served && location.hostname ? location.hostname : 'localhost';
    // A page loaded over https may not open plain ws.
    var scheme = location.protocol === 'https:' ? 'wss' : 'ws';
    return scheme + '://' + host + ':' + DEFAULT_PORT + '/';
  }

  function chosenScheme() { return ui.wssRadio.checked ? 'wss' : 'ws'; }

  function syncRadioToAddress() {
    var m = /^\s*(wss?):\/\//i.exec(ui.address.value);
    if (!m) return;
    var wss = m[1].toLowerCase() === 'wss';
    ui.wssRadio.checked = wss;
    ui.wsRadio.checked = !wss;
  }

  function syncAddressToRadio() {
    var rest = ui.address.value.trim().replace(/^[a-z][a-z0-9+.-]*:\/\//i, '');
    ui.address.value = chosenScheme() + '://' + rest;
  }

  // Returns a ws:/wss: URL text, or throws with a message for the user.
  function targetUrl() {
    var text = ui.address.value.trim();
    if (!/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = chosenScheme() + '://' + text;
    var url;
    try { url = new URL(text); } catch (e) { throw new Error('"' + text + '" is not an address'); }
    if (url.protocol !== 'ws:' && url.protocol !== 'wss:')
      throw new Error('the address must begin with ws:// or wss://');
    return url.href;
  }

  // The user's Connect: a new address, and no reconnection left over.
  function connect() {
    var url;
    try { url = targetUrl(); } catch (e) { showState('error', 'error: ' + e.message); return; }
    ui.address.value = url;
    syncRadioToAddress();
    stopRetrying();
    open(url);
  }

  function open(url) {
    hideAdvice();
    conn = newConnection(url);
    try {
      ws = new WebSocket(url);
    } catch (e) {
      ws = null;
      showState('error', 'error: ' + e.message);
      return;
    }
    var mine = ws;
    ws.binaryType = 'arraybuffer';
    ws.onopen = function () { if (ws === mine) onOpen(); };
    ws.onmessage = function (ev) { if (ws === mine) onMessage(ev.data); };
    ws.onerror = function () { if (ws === mine) onError(); };
    ws.onclose = function (ev) { if (ws === mine) onClose(ev); };
    ui.button.textContent = 'Disconnect';
    ui.button.classList.add('active');
    showState(retry.attempt ? 'reconnecting' : 'connecting', 'connecting to ' + url + ' …' +
      (retry.attempt ? ' (attempt ' + retry.attempt + ')' : ''));
    refreshNumbers();
  }

  function disconnect() {
    if (!ws) return;
    conn.byUser = true;
    ws.close(1000, 'bye');
  }

  function onOpen() {
    conn.opened = true;
    conn.reconnected = retry.attempt > 0;
    retry.attempt = 0;
    showState('open', openText());
    pump();
  }

  function openText() {
    return 'open: ' + conn.url + (conn.reconnected ? ' (reconnected)' : '');
  }

  // ---- reconnection --------------------------------------------------------

  function scheduleRetry(url, why) {
    retry.attempt++;
    var base = Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * Math.pow(2, retry.attempt - 1));
    var delay = base * (1 - RETRY_SPREAD + 2 * RETRY_SPREAD * Math.random());
    retry.at = performance.now() + delay;
    retry.why = why;
    retry.timer = setTimeout(function () { retry.timer = 0; open(url); }, delay);
    ui.button.textContent = 'Stop reconnecting';
    ui.button.classList.add('active');
    showRetry();
  }

  function showRetry() {
    var left = Math.max(0, Math.ceil((retry.at - performance.now()) / 1000));
    showState('reconnecting', retry.why + '; reconnecting in ' + left + ' s (attempt ' + retry.attempt + ')');
  }

  function stopRetrying() {
    clearTimeout(retry.timer);
    retry.timer = 0;
    retry.attempt = 0;
  }

  function onError() {
    conn.errored = true;
    showState('error', 'error: the connection to ' + conn.url + ' failed');
  }

  function onClose(ev) {
    clearTimeout(pumpTimer);
    ws = null;
    conn.outstanding = false;
    ui.button.textContent = 'Connect';
    ui.button.classList.remove('active');
    var text = 'closed: code ' + ev.code + ' (' + closeMeaning(ev.code) + ')';
    text += ev.reason ? ', reason "' + ev.reason + '"' : ', no reason given';
    if (conn.byUser) {
      text += ', closed by you';
      stopRetrying();
    }
    // The server went away (a clean stop sends 1001) or the link broke: come
    // back by ourselves, and keep trying while the server is still down. A
    // first connection that fails is left to the user, with the advice.
    if (!conn.byUser && (conn.opened || retry.attempt > 0)) scheduleRetry(conn.url, text);
    else if (conn.errored) showState('error', 'error, then ' + text);
    else showState('closed', text);
    if (!conn.opened && !conn.byUser && !retry.attempt) showFailureAdvice(conn.url);
    refreshNumbers();
  }

  function closeMeaning(code) {
    var names = {
      1000: 'normal closure', 1001: 'going away', 1002: 'protocol error',
      1003: 'unsupported data', 1005: 'no status code', 1006: 'abnormal closure, no close frame',
      1007: 'invalid data', 1008: 'policy violation', 1009: 'message too big',
      1011: 'server error', 1015: 'TLS handshake failed'
    };
    return names[code] || 'unknown code';
  }

  // ---- requests and replies ----------------------------------------------

  function rateSetting() {
    return ui.rate.value === 'max' ? Infinity : Number(ui.rate.value);
  }

  // Sends the next "update" when none is outstanding and the rate allows it.
  function pump() {
    clearTimeout(pumpTimer);
    pumpTimer = 0;
    if (!ws || ws.readyState !== WebSocket.OPEN || conn.outstanding) return;
    var now = performance.now();
    var wait = conn.lastSendAt + 1000 / rateSetting() - now;
    if (wait > 0) { pumpTimer = setTimeout(pump, wait); return; }
    conn.outstanding = true;
    conn.sentAt = conn.lastSendAt = now;
    conn.sent++;
    ws.send('update');
  }

  function onMessage(data) {
    var now = performance.now();
    if (conn.outstanding) {
      recordRtt(now - conn.sentAt);
      conn.outstanding = false;
    }
    var v = parseReply(data);
    if (v) {
      conn.replies++;
      conn.arrivals.push(now);
      conn.a = v.a; conn.b = v.b;
      conn.minA = Math.min(conn.minA, v.a); conn.maxA = Math.max(conn.maxA, v.a);
      conn.minB = Math.min(conn.minB, v.b); conn.maxB = Math.max(conn.maxB, v.b);
      chart.add(now, v.a, v.b);
    } else {
      conn.malformed++;
      conn.lastMalformed = data;
    }
    pump();
  }

  function recordRtt(ms) {
    conn.rttLast = ms;
    if (conn.rtts.length < RTT_KEEP) conn.rtts.push(ms);
    else conn.rtts[conn.rttNext] = ms;
    conn.rttNext = (conn.rttNext + 1) % RTT_KEEP;
  }

  function median(values) {
    if (!values.length) return null;
    var s = values.slice().sort(function (x, y) { return x - y; });
    var mid = s.length >> 1;
    return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2;
  }

  // ---- text on the page ---------------------------------------------------

  function showState(kind, text) {
    ui.state.className = 'state state-' + kind;
    ui.state.textContent = text;
  }

  function hideAdvice() {
    ui.advice.hidden = true;
    ui.advice.textContent = '';
  }

  function para(parent, parts) {
    var p = document.createElement('p');
    parts.forEach(function (part) {
      if (typeof part === 'string') p.appendChild(document.createTextNode(part));
      else { var c = document.createElement('code'); c.textContent = part.code; p.appendChild(c); }
    });
    parent.appendChild(p);
    return p;
  }

  // Browsers report a failed WebSocket without any detail; say what is likely.
  function showFailureAdvice(url) {
    hideAdvice();
    var box = ui.advice;
    if (url.indexOf('wss:') === 0) {
      para(box, ['The browser could not open the secure connection to ', { code: url },
        ' and, as browsers do, gives no reason. The likely cause is that it does not trust ' +
        'the server\'s certificate: the server uses its own self-signed certificate, ',
        { code: 'localhost.pem' }, ' in the folder it was started from.']);
      para(box, ['Either trust that certificate:']);
      var steps = document.createElement('ol');
      [['Take only the certificate out of the file (it also holds the private key, which ' +
        'the browser must not get): ', { code: 'openssl x509 -in localhost.pem -out localhost.crt' }],
       ['Import ', { code: 'localhost.crt' }, ' as a trusted authority: in Chrome or Chromium ' +
        'Settings → Privacy and security → Security → Manage certificates → Authorities → Import; ' +
        'in Firefox Settings → Privacy & Security → Certificates → View Certificates → Authorities → Import.'],
       ['Restart the browser and connect again, with the host name the certificate was made ' +
        'for (scripts/make-cert.sh makes it for localhost and 127.0.0.1).']
      ].forEach(function (parts) {
        var li = document.createElement('li');
        steps.appendChild(li);
        para(li, parts);
      });
      box.appendChild(steps);
      para(box, ['Or switch to ws: the server takes plain WebSocket on the same port.']);
      para(box, ['If neither helps, check that the server is running at this address.']);
    } else {
      para(box, ['No WebSocket server answered at ', { code: url },
        '. Check that the server is running and that the address and port are right.']);
      if (location.protocol === 'https:')
        para(box, ['This page was loaded over https, so the browser may refuse plain ws: try wss.']);
    }
    box.hidden = false;
  }

  function fmtMs(ms) {
    if (ms === null) return '–';
    return (ms < 10 ? ms.toFixed(2) : ms.toFixed(1)) + ' ms';
  }

  function fmtRange(lo, hi) { return lo === Infinity ? '–' : lo + ' – ' + hi; }

  function refreshNumbers() {
    var c = conn || newConnection('');
    var now = performance.now();
    while (c.arrivalsHead < c.arrivals.length && c.arrivals[c.arrivalsHead] <= now - 1000) c.arrivalsHead++;
    if (c.arrivalsHead > 4096) { c.arrivals = c.arrivals.slice(c.arrivalsHead); c.arrivalsHead = 0; }
    ui.valueA.textContent = c.a === null ? '–' : String(c.a);
    ui.valueB.textContent = c.b === null ? '–' : String(c.b);
    ui.valueA.classList.toggle('empty', c.a === null);
    ui.valueB.classList.toggle('empty', c.b === null);
    ui.rateNow.textContent = String(c.arrivals.length - c.arrivalsHead);
    ui.rttLast.textContent = fmtMs(c.rttLast);
    ui.rttMedian.textContent = fmtMs(median(c.rtts));
    ui.sent.textContent = String(c.sent);
    ui.replies.textContent = String(c.replies);
    ui.malformed.textContent = String(c.malformed);
    ui.malformed.parentNode.classList.toggle('bad', c.malformed > 0);
    ui.rangeA.textContent = fmtRange(c.minA, c.maxA);
    ui.rangeB.textContent = fmtRange(c.minB, c.maxB);
    if (c.lastMalformed !== null) {
      var shown = typeof c.lastMalformed === 'string'
        ? JSON.stringify(c.lastMalformed.slice(0, 80)) : 'binary message';
      ui.malformedLast.textContent = 'last malformed reply: ' + shown;
      ui.malformedLast.hidden = false;
    } else {
      ui.malformedLast.hidden = true;
    }
    if (ws && conn.opened && conn.outstanding && now - conn.sentAt > STALL_MS)
      showState('open', openText() + ', waiting ' +
        Math.floor((now - conn.sentAt) / 1000) + ' s for a reply');
    else if (ws && conn.opened && ui.state.textContent.indexOf(', waiting') > 0)
      showState('open', openText());
    else if (retry.timer)
      showRetry();
  }

  // ---- chart ---------------------------------------------------------------

  // Replies are summed into fixed time buckets, so drawing costs the same at
  // one reply a second as at thousands.
  var chart = (function () {
    var count = Math.ceil(WINDOW_MS / BUCKET_MS) + 2;
    var buckets = [];
    for (var i = 0; i < count; i++) buckets.push({ key: -1 });

    function add(t, a, b) {
      var key = Math.floor(t / BUCKET_MS);
      var e = buckets[key % count];
      if (e.key !== key) {
        e.key = key; e.n = 0;
        e.aMin = e.bMin = Infinity; e.aMax = e.bMax = -Infinity; e.aSum = e.bSum = 0;
      }
      e.n++;
      e.aSum += a; e.bSum += b;
      if (a < e.aMin) e.aMin = a;
      if (a > e.aMax) e.aMax = a;
      if (b < e.bMin) e.bMin = b;
      if (b > e.bMax) e.bMax = b;
    }

    // Buckets inside the window, oldest first.
    function visible(now) {
      var out = [];
      var last = Math.floor(now / BUCKET_MS);
      for (var key = Math.floor((now - WINDOW_MS) / BUCKET_MS); key <= last; key++) {
        var e = buckets[((key % count) + count) % count];
        if (e.key === key && e.n > 0) out.push(e);
      }
      return out;
    }

    return { add: add, visible: visible };
  })();

  var series = [
    { name: 'first number', range: RANGE_A, axis: [40, 60], step: 5, color: COLOR_A,
      min: 'aMin', max: 'aMax', sum: 'aSum' },
    { name: 'second number', range: RANGE_B, axis: [0, 300], step: 50, color: COLOR_B,
      min: 'bMin', max: 'bMax', sum: 'bSum' }
  ];

  function fitCanvas(cv) {
    var dpr = window.devicePixelRatio || 1;
    var w = Math.max(1, Math.round(cv.clientWidth * dpr));
    var h = Math.max(1, Math.round(cv.clientHeight * dpr));
    if (cv.width !== w || cv.height !== h) { cv.width = w; cv.height = h; }
    var g = cv.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    return { g: g, w: cv.clientWidth, h: cv.clientHeight };
  }

  function drawLegend(g, x, y, width) {
    g.font = '13px system-ui, "DejaVu Sans", sans-serif';
    g.textBaseline = 'middle';
    g.textAlign = 'left';
    series.forEach(function (s) {
      g.fillStyle = s.color;
      g.fillRect(x, y - 2, 22, 4);
      g.fillStyle = '#212529';
      var label = s.name + ' (' + s.range[0] + '–' + s.range[1] + ')';
      g.fillText(label, x + 28, y);
      x += 28 + g.measureText(label).width + 24;
    });
    var note = 'line: mean per ¼ s   band: lowest to highest';
    if (x + g.measureText(note).width > width) return;
    g.fillStyle = '#6c757d';
    g.fillText(note, x, y);
  }

  function drawPanel(g, s, box, now, data) {
    var lo = s.axis[0], hi = s.axis[1];
    var yOf = function (v) { return box.y + box.h - (v - lo) / (hi - lo) * box.h; };
    var xOf = function (t) { return box.x + box.w - (now - t) / WINDOW_MS * box.w; };

    // the service's range, faintly, so a value outside it stands out
    g.fillStyle = 'rgba(0, 0, 0, 0.035)';
    g.fillRect(box.x, yOf(s.range[1]), box.w, yOf(s.range[0]) - yOf(s.range[1]));

    g.strokeStyle = '#e9ecef';
    g.lineWidth = 1;
    g.fillStyle = '#495057';
    g.font = '12px system-ui, "DejaVu Sans", sans-serif';
    g.textAlign = 'right';
    g.textBaseline = 'middle';
    for (var v = lo; v <= hi; v += s.step) {
      var y = Math.round(yOf(v)) + 0.5;
      g.beginPath(); g.moveTo(box.x, y); g.lineTo(box.x + box.w, y); g.stroke();
      g.fillText(String(v), box.x - 6, y);
    }
    for (var sec = 0; sec <= 60; sec += 10) {
      var x = Math.round(box.x + box.w - sec / 60 * box.w) + 0.5;
      g.beginPath(); g.moveTo(x, box.y); g.lineTo(x, box.y + box.h); g.stroke();
    }
    g.strokeStyle = '#868e96';
    g.strokeRect(box.x + 0.5, box.y + 0.5, box.w, box.h);

    g.fillStyle = s.color;
    g.textAlign = 'left';
    g.textBaseline = 'top';
    g.font = '600 13px system-ui, "DejaVu Sans", sans-serif';
    g.fillText(s.name, box.x + 8, box.y + 6);

    g.save();
    g.beginPath(); g.rect(box.x, box.y, box.w, box.h); g.clip();
    if (!data.length) {
      g.fillStyle = '#adb5bd';
      g.textAlign = 'center';
      g.textBaseline = 'middle';
      g.font = '13px system-ui, "DejaVu Sans", sans-serif';
      g.fillText('no replies in the last 60 s', box.x + box.w / 2, box.y + box.h / 2);
    }
    var bw = Math.max(1, BUCKET_MS / WINDOW_MS * box.w);
    g.globalAlpha = 0.25;
    g.fillStyle = s.color;
    data.forEach(function (e) {
      if (e.n < 2) return;
      var x0 = xOf(e.key * BUCKET_MS);
      var top = yOf(e[s.max]), bottom = yOf(e[s.min]);
      g.fillRect(x0, top, bw, Math.max(1, bottom - top));
    });
    g.globalAlpha = 1;
    g.strokeStyle = s.color;
    g.lineWidth = 2;
    g.lineJoin = 'round';
    g.beginPath();
    var prevT = -Infinity;
    data.forEach(function (e) {
      var t = (e.key + 0.5) * BUCKET_MS;
      var x = xOf(t), y = yOf(e[s.sum] / e.n);
      if (t - prevT > GAP_MS) g.moveTo(x, y); else g.lineTo(x, y);
      prevT = t;
    });
    g.stroke();
    g.fillStyle = s.color;
    data.forEach(function (e) {
      if (e.n !== 1) return;
      g.beginPath();
      g.arc(xOf((e.key + 0.5) * BUCKET_MS), yOf(e[s.sum]), 3, 0, 2 * Math.PI);
      g.fill();
    });
    g.restore();
  }

  function drawTimeAxis(g, box) {
    g.fillStyle = '#495057';
    g.font = '12px system-ui, "DejaVu Sans", sans-serif';
    g.textAlign = 'center';
    g.textBaseline = 'top';
    for (var sec = 0; sec <= 60; sec += 10) {
      var x = box.x + box.w - sec / 60 * box.w;
      g.fillText(sec === 0 ? 'now' : '−' + sec + ' s', x, box.y + box.h + 6);
    }
  }

  function draw() {
    var f = fitCanvas(ui.canvas);
    var g = f.g;
    var now = performance.now();
    g.clearRect(0, 0, f.w, f.h);
    g.fillStyle = '#fff';
    g.fillRect(0, 0, f.w, f.h);
    var left = 44, right = 14, top = 34, bottom = 26, gap = 18;
    var panelH = (f.h - top - bottom - gap) / 2;
    var w = f.w - left - right;
    var data = chart.visible(now);
    drawLegend(g, left, 15, f.w - right);
    var boxA = { x: left, y: top, w: w, h: panelH };
    var boxB = { x: left, y: top + panelH + gap, w: w, h: panelH };
    drawPanel(g, series[0], boxA, now, data);
    drawPanel(g, series[1], boxB, now, data);
    drawTimeAxis(g, boxB);
    requestAnimationFrame(draw);
  }

  // ---- wiring --------------------------------------------------------------

  ui.address.value = initialUrl();
  syncRadioToAddress();
  ui.address.addEventListener('input', syncRadioToAddress);
  ui.wsRadio.addEventListener('change', syncAddressToRadio);
  ui.wssRadio.addEventListener('change', syncAddressToRadio);
  ui.rate.addEventListener('change', function () { if (ws) pump(); });
  ui.form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    if (ws) {
      disconnect();
    } else if (retry.timer) {
      stopRetrying();
      ui.button.textContent = 'Connect';
      ui.button.classList.remove('active');
      showState('closed', retry.why + '; reconnection stopped by you');
    } else {
      connect();
    }
  });
  setInterval(refreshNumbers, 200);
  refreshNumbers();
  requestAnimationFrame(draw);
})();
