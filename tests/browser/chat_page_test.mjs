// The chat page in the system's Chromium, through the real bridge, case by case:
// - a member types a message with a mention in the page, it reaches a OneBot test application as
//   a group message event with an `at`, and the application's answer (a reply segment, a mention
//   and an image) shows in the page as QQ would show it;
// - the chat follows its newest line while the person is at the bottom, also past a picture that
//   grows after it is drawn, and leaves a person who scrolled up where they are, with a hint;
// - the top bar shows both sides of the bridge: the application down, up but not linked, linked;
// - the identity picked in each chat survives a reload;
// - at 414 px wide the titles stay on one line and the side panel opens within the screen;
// - no request of the page fails (the icon included).
// Screenshots of the chat, wide and narrow, are kept in the output directory.
//
//   node chat_page_test.mjs --sim OPQ_SIM --bridge OPQBRIDGE --out DIR
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, or the npm packages not installed).
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const SKIP = 77;
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, word, i, all) => (word.startsWith('--') ? [...pairs, [word.slice(2), all[i + 1]]] : pairs), []));
const GROUP = 100100101;
const CHAT_GROUP = 100100102;  // 闲聊群
const XIAOMING = 20000002;
const MEIMEI = 20000005;
const BOB = 20000006;
const children = [];

function skip(why) {
  console.log(`SKIPPED: chat page browser test: ${why}`);
  process.exit(SKIP);
}

class Failure extends Error {}
function fail(why) {
  throw new Failure(why);
}

function findOnPath(names) {
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

// Polls a condition of the processes or the simulator (not of the page: the page's waits use
// Playwright's waits on the DOM).
async function waitFor(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A small PNG (a blue square with a white bar) made here, so the test needs no file.
function makePng(size) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8;
  header[9] = 2;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 3);
    for (let x = 0; x < size; x++) {
      const bar = y > size * 0.4 && y < size * 0.6;
      row.set(bar ? [255, 255, 255] : [18, 183, 245], 1 + x * 3);
    }
    rows.push(row);
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

function start(binary, argv, options = {}) {
  const child = spawn(binary, argv, { stdio: ['pipe', 'pipe', 'inherit'], ...options });
  children.push(child);
  let output = '';
  child.stdout.on('data', (data) => { output += data.toString(); });
  child.output = () => output;
  return child;
}

function cleanUp() {
  for (const child of children) {
    if (child.exitCode === null) {
      try { child.stdin.end(); } catch {}
      child.kill('SIGTERM');
    }
  }
}

const chromiumPath = findOnPath(['chromium', 'chromium-browser']);
if (!chromiumPath) skip('no chromium on PATH (install Debian\'s chromium package)');
let chromium;
let WebSocketServer;
try {
  ({ chromium } = await import('playwright-core'));
  ({ WebSocketServer } = await import('ws'));
} catch {
  skip('the npm packages of tests/browser are not installed (scripts/install_node_deps.sh, or npm ci in tests/browser)');
}
for (const name of ['sim', 'bridge', 'out']) {
  if (!args[name]) {
    console.error(`FAILED: --${name} is missing`);
    process.exit(1);
  }
}
fs.mkdirSync(args.out, { recursive: true });

// --- the OneBot test application: answers "/ping" with a reply, a mention and a picture -----
// It can be stopped and started again on its port, or replaced by a server that refuses every
// WebSocket handshake, as an application with another path or token would.
const picture = makePng(64);
const received = [];
const replies = [];
let appSocket = null;
let appPort = 0;
let appServer = null;

function answerPing(socket, frame) {
  socket.send(JSON.stringify({
    action: 'send_group_msg',
    echo: 'pong-1',
    params: {
      group_id: frame.group_id,
      message: [
        { type: 'reply', data: { id: String(frame.message_id) } },
        { type: 'at', data: { qq: String(frame.user_id) } },
        { type: 'text', data: { text: ' pong' } },
        { type: 'image', data: { file: 'base64://' + picture.toString('base64') } },
      ],
    },
  }));
}

// An HTTP server on the application's port whose every connection is ended by close(), so that
// closing never waits on a connection the bridge or the simulator still holds.
async function listenOnAppPort(server) {
  const sockets = new Set();
  server.on('connection', (socket) => { sockets.add(socket); socket.on('close', () => sockets.delete(socket)); });
  await new Promise((resolve, reject) => { server.once('error', reject); server.listen(appPort, '127.0.0.1', resolve); });
  appPort = server.address().port;
  return () => new Promise((resolve) => {
    server.close(() => resolve());
    for (const socket of sockets) socket.destroy();
  });
}

async function startApp() {
  const httpServer = http.createServer((request, response) => { response.writeHead(404).end(); });
  const server = new WebSocketServer({ server: httpServer, path: '/onebot/v11/ws' });
  const close = await listenOnAppPort(httpServer);
  server.on('connection', (socket) => {
    appSocket = socket;
    socket.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      if (frame.echo !== undefined) { replies.push(frame); return; }
      if (frame.post_type !== 'message') return;
      received.push(frame);
      if (frame.message_type === 'group' && JSON.stringify(frame.message).includes('/ping')) answerPing(socket, frame);
    });
  });
  appServer = { close: async () => {
    for (const client of server.clients) client.terminate();
    await close();
  } };
}

async function startRefusingApp() {
  const server = http.createServer((request, response) => { response.writeHead(404).end(); });
  server.on('upgrade', (request, socket) => socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'));
  appServer = { close: await listenOnAppPort(server) };
}

async function stopApp() {
  const server = appServer;
  appServer = null;
  if (server) await server.close();
}

await startApp();
const appUrl = `ws://127.0.0.1:${appPort}/onebot/v11/ws`;

// --- the simulator and the bridge ---------------------------------------------------------------
const sim = start(args.sim, ['--port', '0', '--onebot-url', appUrl]);
let simUrl = '';
let bot = '';
const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'chat_page_test_'));
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'chat_page_chromium_'));
let context = null;

// The simulator answers at once; a request that takes this long is a failure, not a wait.
const REQUEST_TIMEOUT_MS = 20000;

async function simState() {
  return (await fetch(`${simUrl}/sim/api/state`, { signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) })).json();
}

async function sendAs(from, content, extra = {}) {
  const response = await fetch(`${simUrl}/sim/api/send`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ chat: `group:${GROUP}`, from, content, ...extra }),
    signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
  });
  const result = await response.json();
  if (!result.ok) fail(`the simulator refused "${content}": ${result.error}`);
  return result.seq;
}

// The newest line of the chat lies wholly inside the visible part of the message box.
function newestVisible(seq) {
  const box = document.getElementById('messages');
  const lines = box.querySelectorAll('.entry');
  const last = lines[lines.length - 1];
  if (!last || last.dataset.seq !== String(seq)) return false;
  const outer = box.getBoundingClientRect();
  const inner = last.getBoundingClientRect();
  return inner.top >= outer.top - 1 && inner.bottom <= outer.bottom + 1;
}

async function frames(page, count = 2) {
  await page.evaluate((n) => new Promise((resolve) => {
    const step = () => (n-- > 0 ? requestAnimationFrame(step) : resolve());
    step();
  }), count);
}

// --- the cases ----------------------------------------------------------------------------------

async function pingRoundTrip(page) {
  await page.click(`.chat-item[data-chat="group:${GROUP}"]`);
  await page.selectOption('#identity', String(XIAOMING));
  await page.click('#message-input');
  await page.keyboard.type('@测试');
  await page.waitForSelector(`#mention-list .mention-option[data-uin="${bot}"]`);
  await page.keyboard.press('Enter');  // picks the highlighted member
  await page.keyboard.type('/ping');
  const typed = await page.inputValue('#message-input');
  if (!typed.startsWith('@测试机器人 /ping')) fail(`the composer holds "${typed}"`);
  await page.keyboard.press('Enter');

  const event = await waitFor('the message event at the application', () => received.find((e) => JSON.stringify(e.message).includes('/ping')));
  if (event.group_id !== GROUP || event.user_id !== XIAOMING) fail(`event of the wrong chat: ${JSON.stringify(event)}`);
  const message = JSON.stringify(event.message) + ' ' + event.raw_message;
  const hasAt = Array.isArray(event.message)
    ? event.message.some((s) => s.type === 'at' && String(s.data.qq) === bot)
    : message.includes(`[CQ:at,qq=${bot}]`);
  if (!hasAt) fail(`the mention of the bot did not reach the application as an at: ${message}`);

  const reply = await waitFor('the reply to send_group_msg', () => replies.find((r) => r.echo === 'pong-1'));
  if (reply.status !== 'ok') fail(`send_group_msg failed: ${JSON.stringify(reply)}`);
  // What the bridge asked of OPQ, for the failure messages below.
  const sendCall = (await simState()).calls.filter((c) => c.cgiCmd === 'MessageSvc.PbSendMsg').pop();
  console.log(`the bridge sent: ${JSON.stringify(sendCall && sendCall.request)}`);
  const answer = page.locator('.entry[data-from-bot="true"]').last();
  await answer.locator(`.mention[data-uin="${XIAOMING}"]`).waitFor().catch(() => fail('the answer shows no mention of the member'));
  await answer.locator('.quote').waitFor().catch(() => fail('the answer quotes nothing: the reply segment did not reach OPQ'));
  const quoted = await answer.locator('.quote').textContent();
  if (!quoted.includes('/ping')) fail(`the answer quotes "${quoted}", not the message`);
  await answer.locator('img.picture').waitFor().catch(() => fail('the answer shows no picture'));
  await page.waitForFunction(() => [...document.querySelectorAll('.entry[data-from-bot="true"] img.picture')].some((i) => i.complete && i.naturalWidth === 64));
  if (!(await answer.textContent()).includes('pong')) fail('the answer has no text "pong"');
  await page.waitForSelector('.call[data-cgi-cmd="MessageSvc.PbSendMsg"]');
  const shot = path.join(args.out, 'chat_page.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
}

async function followsTheNewestLine(page) {
  await page.click(`.chat-item[data-chat="group:${GROUP}"]`);
  // Enough lines to overflow the box, then a picture whose size the line learns only when it
  // loads (taller than the 40 px that once counted as "at the bottom"), then one more line.
  for (let i = 1; i <= 30; i++) await sendAs(MEIMEI, `line ${i} of a busy afternoon`);
  const tall = makePng(180).toString('base64');
  const pictureSeq = await sendAs(MEIMEI, 'a picture', { images: [{ base64: tall }] });
  await page.waitForFunction((seq) => {
    const img = document.querySelector(`.entry[data-seq="${seq}"] img.picture`);
    return img && img.complete && img.naturalWidth === 180;
  }, pictureSeq).catch(() => fail('the picture did not load'));
  const last = await sendAs(MEIMEI, 'the newest line');
  await page.waitForFunction(newestVisible, last, { timeout: 10000 }).catch(async () => {
    const where = await page.evaluate(() => { const b = document.getElementById('messages'); return `scrollTop ${b.scrollTop}, scrollHeight ${b.scrollHeight}, clientHeight ${b.clientHeight}`; });
    fail(`the newest line is below the fold (${where})`);
  });
  if (await page.isVisible('#new-messages')) fail('the new-messages hint shows although the chat follows');
}

async function leavesAReaderWhereTheyAre(page) {
  const box = page.locator('#messages');
  const area = await box.boundingBox();
  await page.mouse.move(area.x + area.width / 2, area.y + area.height / 2);
  await page.mouse.wheel(0, -800);
  await page.waitForSelector('#messages[data-following="false"]').catch(() => fail('scrolling up did not stop the chat from following'));
  // The wheel may scroll smoothly: wait for the position to settle before reading it.
  let reading = -1;
  await waitFor('the scroll position to settle', async () => {
    await frames(page, 3);
    const now = await box.evaluate((b) => b.scrollTop);
    const settled = now === reading;
    reading = now;
    return settled;
  });
  const seq = await sendAs(MEIMEI, 'a line that arrives while you read');
  await page.waitForSelector(`#messages .entry[data-seq="${seq}"]`);
  await page.waitForSelector('#new-messages[data-count="1"]:not([hidden])').catch(() => fail('no hint of the new line'));
  await frames(page);  // a resize observer would have moved the box by now
  const after = await box.evaluate((b) => b.scrollTop);
  if (Math.abs(after - reading) > 1) fail(`the reader was moved from ${reading} to ${after}`);
  if (await page.evaluate(newestVisible, seq)) fail('the test did not scroll far enough up to tell');

  await page.click('#new-messages');
  await page.waitForFunction(newestVisible, seq, { timeout: 10000 }).catch(() => fail('the hint did not bring the newest line into view'));
  await page.waitForSelector('#new-messages', { state: 'hidden' });
  await page.waitForSelector('#messages[data-following="true"]');
}

// What the application's badge says, for a failure message.
async function appBadge(page) {
  return page.evaluate(() => { const b = document.getElementById('app-status'); return `"${b.textContent}" (${b.dataset.state}): ${b.title.split('\n')[0]}`; });
}

async function showsBothSides(page) {
  await page.waitForSelector('#bridge-status:not([data-connections="0"])');
  await page.waitForSelector('#app-status[data-state="linked"]').catch(async () => fail(`the application is not shown linked: ${await appBadge(page)}`));
  const title = await page.getAttribute('#app-status', 'title');
  if (!title.includes(appUrl)) fail(`the application's tooltip does not name its address: ${title}`);

  await stopApp();
  await page.waitForSelector('#app-status[data-state="down"]').catch(async () => fail(`the application stopped, but is not shown down: ${await appBadge(page)}`));
  const bridgeSide = await page.getAttribute('#bridge-status', 'data-connections');
  if (bridgeSide === '0') fail('the bridge side went down with the application');

  await startRefusingApp();
  await page.waitForSelector('#app-status[data-state="up"]').catch(async () => fail(`an application that refuses the bridge is not shown up and unlinked: ${await appBadge(page)}`));
  await stopApp();

  await startApp();
  await waitFor('the bridge to reach the application again', () => appSocket && appSocket.readyState === 1);
  await page.waitForSelector('#app-status[data-state="linked"]').catch(async () => fail(`the application is back, but not shown linked: ${await appBadge(page)}`));
}

async function keepsTheIdentityPerChat(page) {
  await page.click(`.chat-item[data-chat="group:${GROUP}"]`);
  await page.selectOption('#identity', String(MEIMEI));
  await page.click(`.chat-item[data-chat="group:${CHAT_GROUP}"]`);
  await page.selectOption('#identity', String(BOB));
  await page.reload();
  await page.waitForSelector('body[data-ready="true"]');
  const chat = await page.getAttribute('#chat-title', 'data-chat');
  if (chat !== `group:${CHAT_GROUP}`) fail(`after a reload the page shows ${chat}`);
  if ((await page.inputValue('#identity')) !== String(BOB)) fail(`after a reload 闲聊群's identity is ${await page.inputValue('#identity')}`);
  await page.click(`.chat-item[data-chat="group:${GROUP}"]`);
  if ((await page.inputValue('#identity')) !== String(MEIMEI)) fail(`after a reload 机器人测试群's identity is ${await page.inputValue('#identity')}`);
}

async function fitsANarrowScreen(page) {
  await page.setViewportSize({ width: 414, height: 896 });
  await page.waitForSelector('#side-panel-toggle', { state: 'visible' }).catch(() => fail('no side panel toggle at 414 px'));
  const layout = await page.evaluate(() => {
    const box = (id) => { const r = document.getElementById(id).getBoundingClientRect(); return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height }; };
    const lineHeight = (id) => parseFloat(getComputedStyle(document.getElementById(id)).lineHeight);
    return {
      scrollWidth: document.documentElement.scrollWidth,
      title: box('chat-title'), titleLine: lineHeight('chat-title'),
      botName: box('bot-name'), botLine: lineHeight('bot-name'),
      composer: box('composer'), send: box('send-button'), toggle: box('side-panel-toggle'),
    };
  });
  if (layout.scrollWidth > 414) fail(`the page is ${layout.scrollWidth} px wide at 414 px`);
  for (const [name, r, line] of [['the chat title', layout.title, layout.titleLine], ['the bot name', layout.botName, layout.botLine]]) {
    if (!(r.width > r.height && r.height < line * 1.5)) fail(`${name} does not run on one line: ${JSON.stringify(r)}`);
  }
  for (const [name, r] of [['the composer', layout.composer], ['the send button', layout.send], ['the side panel toggle', layout.toggle]]) {
    if (r.left < 0 || r.right > 414 || r.top < 0 || r.bottom > 896) fail(`${name} is off the screen: ${JSON.stringify(r)}`);
  }

  await page.click('#side-panel-toggle');
  await page.waitForSelector('#event-member-join', { state: 'visible' });
  const panel = await page.evaluate(() => ['side-panel', 'event-member-join', 'event-admin-unset'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { id, left: r.left, right: r.right, top: r.top, bottom: r.bottom };
  }));
  for (const r of panel) {
    if (r.left < 0 || r.right > 414 || r.top < 0 || r.bottom > 896) fail(`#${r.id} is not within the 414 × 896 screen: ${JSON.stringify(r)}`);
  }
  const shot = path.join(args.out, 'chat_page_414.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
  await page.click('#side-panel-toggle');
  await page.waitForSelector('#event-member-join', { state: 'hidden' });

  // The chat list folds into the top bar; picking a chat folds it again.
  await page.click('#chats-toggle');
  await page.click(`.chat-item[data-chat="group:${CHAT_GROUP}"]`);
  await page.waitForSelector(`#chat-title[data-chat="group:${CHAT_GROUP}"]`);
  await page.waitForSelector('#sidebar', { state: 'hidden' });
  await page.setViewportSize({ width: 1280, height: 800 });
}

async function servesItsIcon(page, failedRequests) {
  const [status, type] = await page.evaluate(async () => {
    const link = document.querySelector('link[rel~="icon"]');
    if (!link) return [0, 'no icon link'];
    const response = await fetch(link.href);
    return [response.status, response.headers.get('content-type')];
  });
  if (status !== 200 || !type.startsWith('image/')) fail(`the page's icon answers ${status} ${type}`);
  const legacy = await fetch(`${simUrl}/favicon.ico`, { signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS) });
  if (legacy.status !== 200 || !legacy.headers.get('content-type').startsWith('image/')) {
    fail(`/favicon.ico answers ${legacy.status} ${legacy.headers.get('content-type')}`);
  }
  if (failedRequests.length) fail(`requests of the page failed: ${failedRequests.join(', ')}`);
}

// --- running them -----------------------------------------------------------------------------
let passed = 0;
let failed = 0;
let step = 'setting up';
// Every wait above has its own time-out; this names the step should something wait past them all
// (CTest would end the test silently).
const watchdog = setTimeout(() => {
  console.error(`FAILED: ${step}: still waiting after 240 s`);
  console.log(`${passed} passed, ${failed + 1} failed`);
  cleanUp();
  process.exit(1);
}, 240000);
try {
  const simLine = await waitFor('the simulator to start', () => /OPQ on port (\d+), bot QQ (\d+)/.exec(sim.output()));
  const simPort = simLine[1];
  bot = simLine[2];
  simUrl = `http://127.0.0.1:${simPort}`;
  fs.mkdirSync(path.join(runDir, 'UsersConf'));
  fs.writeFileSync(path.join(runDir, 'UsersConf', `${bot}.conf`), '');
  const bridgeCopy = path.join(runDir, 'opqbridge');
  try { fs.linkSync(args.bridge, bridgeCopy); } catch { fs.copyFileSync(args.bridge, bridgeCopy); fs.chmodSync(bridgeCopy, 0o755); }
  start(bridgeCopy, [simPort, appUrl, bot], { cwd: runDir });
  await waitFor('the bridge to reach the application', () => appSocket);
  await waitFor('the bridge to reach the simulator', async () => (await simState()).bridgeConnections > 0);

  const flags = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath, headless: true, args: flags, viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] || await context.newPage();
  page.setDefaultTimeout(30000);
  page.on('pageerror', (error) => console.error('page error:', error.message));
  const failedRequests = [];
  page.on('response', (response) => { if (response.status() >= 400) failedRequests.push(`${response.status()} ${response.url()}`); });
  await page.goto(simUrl + '/');
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#bridge-status:not([data-connections="0"])');

  const cases = [
    ['a page message and the application\'s answer', pingRoundTrip],
    ['the chat follows its newest line', followsTheNewestLine],
    ['a reader who scrolled up stays there', leavesAReaderWhereTheyAre],
    ['both sides of the bridge', showsBothSides],
    ['the identity per chat survives a reload', keepsTheIdentityPerChat],
    ['the layout at 414 px', fitsANarrowScreen],
    ['no failed request, the icon included', (p) => servesItsIcon(p, failedRequests)],
  ];
  for (const [name, run] of cases) {
    step = name;
    try {
      const began = Date.now();
      await run(page);
      passed++;
      console.log(`ok: ${name} (${((Date.now() - began) / 1000).toFixed(1)} s)`);
    } catch (error) {
      failed++;
      console.error(`FAILED: ${name}: ${error instanceof Failure ? error.message : error.stack}`);
    }
  }
} catch (error) {
  failed++;
  console.error(`FAILED: setting up: ${error instanceof Failure ? error.message : error.stack}`);
} finally {
  step = 'closing';
  if (context) await context.close();
  await stopApp();
  cleanUp();
  fs.rmSync(userDataDir, { recursive: true, force: true });
  fs.rmSync(runDir, { recursive: true, force: true });
}
clearTimeout(watchdog);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 && passed > 0 ? 0 : 1);
