// The chat page in the system's Chromium, through the real bridge: a member types a message
// with a mention in the page, it reaches a OneBot test application as a group message event
// with an `at`, and the application's answer (a reply segment, a mention and an image) shows in
// the page as QQ would show it. A screenshot of the chat is kept in the output directory.
//
//   node chat_page_test.mjs --sim OPQ_SIM --bridge OPQBRIDGE --out DIR
// Exit codes: 0 passed, 1 failed, 77 skipped (no Chromium, or the npm packages not installed).
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const SKIP = 77;
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, word, i, all) => (word.startsWith('--') ? [...pairs, [word.slice(2), all[i + 1]]] : pairs), []));
const GROUP = 100100101;
const XIAOMING = 20000002;
const children = [];

function skip(why) {
  console.log(`SKIPPED: ${why}`);
  process.exit(SKIP);
}

function fail(why) {
  console.error(`FAILED: ${why}`);
  cleanUp();
  process.exit(1);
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
  skip('the npm packages of tests/browser are not installed (npm ci in tests/browser)');
}
for (const name of ['sim', 'bridge', 'out']) if (!args[name]) fail(`--${name} is missing`);
fs.mkdirSync(args.out, { recursive: true });

// --- the OneBot test application: answers "/ping" with a reply, a mention and a picture -----
const picture = makePng(64);
const received = [];
const app = new WebSocketServer({ host: '127.0.0.1', port: 0, path: '/onebot/v11/ws' });
await new Promise((resolve) => app.on('listening', resolve));
let appSocket = null;
const replies = [];
app.on('connection', (socket) => {
  appSocket = socket;
  socket.on('message', (data) => {
    const frame = JSON.parse(data.toString());
    if (frame.echo !== undefined) { replies.push(frame); return; }
    if (frame.post_type !== 'message') return;
    received.push(frame);
    const text = JSON.stringify(frame.message);
    if (frame.message_type === 'group' && text.includes('/ping')) {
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
  });
});
const appUrl = `ws://127.0.0.1:${app.address().port}/onebot/v11/ws`;

// --- the simulator and the bridge ---------------------------------------------------------------
const sim = start(args.sim, ['--port', '0']);
const simLine = await waitFor('the simulator to start', () => /OPQ on port (\d+), bot QQ (\d+)/.exec(sim.output()));
const [, simPort, bot] = simLine;
const simUrl = `http://127.0.0.1:${simPort}`;
const runDir = fs.mkdtempSync(path.join(os.tmpdir(), 'chat_page_test_'));
fs.mkdirSync(path.join(runDir, 'UsersConf'));
fs.writeFileSync(path.join(runDir, 'UsersConf', `${bot}.conf`), '');
const bridgeCopy = path.join(runDir, 'opqbridge');
try { fs.linkSync(args.bridge, bridgeCopy); } catch { fs.copyFileSync(args.bridge, bridgeCopy); fs.chmodSync(bridgeCopy, 0o755); }
const bridge = start(bridgeCopy, [simPort, appUrl, bot], { cwd: runDir });
await waitFor('the bridge to reach the application', () => appSocket);
await waitFor('the bridge to reach the simulator', async () => {
  const state = await (await fetch(`${simUrl}/sim/api/state`)).json();
  return state.bridgeConnections > 0;
});

// --- the page ---------------------------------------------------------------------------------
const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'chat_page_chromium_'));
const flags = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
const context = await chromium.launchPersistentContext(userDataDir, {
  executablePath: chromiumPath, headless: true, args: flags, viewport: { width: 1280, height: 800 },
});
let exitCode = 1;
try {
  const page = context.pages()[0] || await context.newPage();
  page.on('pageerror', (error) => console.error('page error:', error.message));
  await page.goto(simUrl + '/');
  await page.waitForSelector('body[data-ready="true"]');
  await page.waitForSelector('#bridge-status:not([data-connections="0"])');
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
  const calls = (await (await fetch(`${simUrl}/sim/api/state`)).json()).calls;
  const sendCall = calls.filter((c) => c.cgiCmd === 'MessageSvc.PbSendMsg').pop();
  console.log(`the bridge sent: ${JSON.stringify(sendCall && sendCall.request)}`);
  const answer = page.locator('.entry[data-from-bot="true"]').last();
  await answer.locator(`.mention[data-uin="${XIAOMING}"]`).waitFor({ timeout: 30000 }).catch(() => fail('the answer shows no mention of the member'));
  await answer.locator('.quote').waitFor({ timeout: 30000 }).catch(() => fail('the answer quotes nothing: the reply segment did not reach OPQ'));
  const quoted = await answer.locator('.quote').textContent();
  if (!quoted.includes('/ping')) fail(`the answer quotes "${quoted}", not the message`);
  await answer.locator('img.picture').waitFor({ timeout: 30000 }).catch(() => fail('the answer shows no picture'));
  await page.waitForFunction(() => [...document.querySelectorAll('.entry[data-from-bot="true"] img.picture')].some((i) => i.complete && i.naturalWidth === 64));
  if (!(await answer.textContent()).includes('pong')) fail('the answer has no text "pong"');
  await page.waitForSelector('.call[data-cgi-cmd="MessageSvc.PbSendMsg"]');

  const shot = path.join(args.out, 'chat_page.png');
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
  console.log('1 passed, 0 failed');
  exitCode = 0;
} finally {
  await context.close();
  app.close();
  cleanUp();
  fs.rmSync(userDataDir, { recursive: true, force: true });
  fs.rmSync(runDir, { recursive: true, force: true });
}
process.exit(exitCode);
