// The chat page of opq-sim. It draws the world the simulator sends over /sim/ws and acts
// through the simulator's JSON endpoints; nothing is fetched from anywhere else.
'use strict';

const FACES = [
  [14, '微笑'], [1, '撇嘴'], [2, '色'], [4, '得意'], [5, '流泪'], [6, '害羞'], [12, '调皮'],
  [13, '呲牙'], [21, '可爱'], [49, '拥抱'], [66, '爱心'], [76, '赞'], [178, '斜眼笑'],
  [179, 'doge'], [212, '托腮'],
];
const FACE_NAMES = new Map(FACES);
const ROLE_NAMES = { owner: '群主', admin: '管理员', member: '' };
// Within this many pixels of the bottom the chat follows new lines, as chat programs do.
const NEAR_BOTTOM_PX = 48;
const PICTURE_MAX_PX = 240;
const STORED_IDENTITIES = 'opq-sim.identity';  // {chat key: QQ number} the person picked
const STORED_CHAT = 'opq-sim.chat';

const view = {
  world: null,
  chat: null,           // the chat key shown
  identity: new Map(),  // chat key -> the sender shown in the picker
  picked: {},           // chat key -> the sender the person picked, kept across reloads
  following: true,      // the chat sticks to its newest line
  ourScrollTop: null,   // the scrollTop our own scrolling left, to tell the person's scrolls apart
  entryNodes: new Map(),  // drawing of an entry (its JSON) -> its node, so pictures stay loaded
  drawnChat: null,
  lineIds: new Set(),   // the lines drawn last, to count those that arrive
  unseen: 0,            // lines that arrived while the person read further up
  oneBotApp: null,
  mentions: [],         // [{uin, name}] picked while typing
  mentionQuery: null,   // {start, end} of the "@…" being completed
  mentionActive: 0,
  images: [],           // [{base64, name, url}]
  calls: [],
};

const $ = (id) => document.getElementById(id);
const el = (tag, attrs = {}, ...children) => {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    if (name === 'class') node.className = value;
    else if (name === 'text') node.textContent = value;
    else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
    else if (value !== undefined && value !== null) node.setAttribute(name, value);
  }
  for (const child of children) node.append(child);
  return node;
};

function loadStored(key, fallback) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : JSON.parse(text);
  } catch {
    return fallback;  // storage switched off or a value from elsewhere
  }
}

function store(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {}
}

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return response.json();
}

// --- the world ---------------------------------------------------------------------------

function groupOf(code) {
  return view.world ? view.world.groups.find((g) => g.code === code) : undefined;
}

function chatInfo(key) {
  const [kind, a, b] = key.split(':');
  return { kind, group: kind === 'friend' ? 0 : Number(a), peer: kind === 'friend' ? Number(a) : Number(b || 0) };
}

// Who may write in a chat: the group's members but the bot, or the friend, or the member.
function writers(key) {
  const info = chatInfo(key);
  if (info.kind === 'group') {
    const group = groupOf(info.group);
    return group ? group.members.filter((m) => m.uin !== view.world.bot.uin) : [];
  }
  if (info.kind === 'friend') {
    const friend = view.world.friends.find((f) => f.uin === info.peer);
    return friend ? [{ uin: friend.uin, name: friend.nick }] : [];
  }
  const group = groupOf(info.group);
  const member = group && group.members.find((m) => m.uin === info.peer);
  return member ? [member] : [];
}

function chatTitle(key) {
  const chat = view.world.chats[key];
  if (chat) return chat.title;
  const info = chatInfo(key);
  if (info.kind === 'group') return (groupOf(info.group) || {}).name || key;
  if (info.kind === 'friend') return ((view.world.friends.find((f) => f.uin === info.peer)) || {}).nick || key;
  return key;
}

// --- drawing -------------------------------------------------------------------------------

function drawAll() {
  const world = view.world;
  $('bot-name').textContent = `${world.bot.nick} (${world.bot.uin})`;
  $('bot-name').dataset.uin = world.bot.uin;
  if (!view.chat) {
    const stored = loadStored(STORED_CHAT, null);
    if (typeof stored === 'string' && knownChat(stored)) view.chat = stored;
  }
  if (!view.chat || !knownChat(view.chat)) view.chat = world.groups.length ? world.groups[0].chat : (world.friends[0] || {}).chat;
  drawChatList();
  drawRequests();
  drawChat();
}

function knownChat(key) {
  const info = chatInfo(key);
  if (info.kind === 'group') return !!groupOf(info.group) || !!view.world.chats[key];
  if (info.kind === 'friend') return view.world.friends.some((f) => f.uin === info.peer) || !!view.world.chats[key];
  const group = groupOf(info.group);
  return !!view.world.chats[key] || !!(group && group.members.some((m) => m.uin === info.peer));
}

function chatItem(key, label, extra) {
  const item = el('li', { class: 'chat-item' + (key === view.chat ? ' selected' : ''), 'data-chat': key,
    onclick: () => selectChat(key) }, label);
  if (extra) item.append(el('span', { class: 'role', text: extra }));
  return item;
}

function drawChatList() {
  const world = view.world;
  $('group-list').replaceChildren(...world.groups.map((g) => chatItem(g.chat, g.name, ROLE_NAMES[g.botRole] || '')));
  $('friend-list').replaceChildren(...world.friends.map((f) => chatItem(f.chat, f.nick)));
  const temps = Object.values(world.chats).filter((c) => c.kind === 'temp');
  $('temp-list').replaceChildren(...temps.map((c) => chatItem(c.key, c.title)));
}

function drawRequests() {
  const world = view.world;
  const items = [];
  for (const r of world.friendRequests) {
    items.push(el('li', { 'data-request': 'friend', 'data-uin': r.uin, text: `好友申请 ${r.nick} (${r.uin}): ${r.comment}` }));
  }
  for (const r of world.groupRequests) {
    const text = r.msgType === 2 ? `入群邀请 ${r.groupName} (${r.groupCode})` : `加群申请 ${r.requesterUin} → ${r.groupName}: ${r.comment}`;
    items.push(el('li', { 'data-request': r.msgType === 2 ? 'invitation' : 'join', 'data-msg-seq': r.msgSeq, text }));
  }
  if (!items.length) items.push(el('li', { text: '(无)' }));
  $('requests').replaceChildren(...items);
}

function drawIdentity() {
  const select = $('identity');
  const options = writers(view.chat);
  const chosen = view.identity.get(view.chat) || view.picked[view.chat];
  select.replaceChildren(...options.map((m) => el('option', { value: m.uin, text: `${m.name} (${m.uin})${ROLE_NAMES[m.role] ? ' · ' + ROLE_NAMES[m.role] : ''}${m.mutedUntil ? ' · 禁言中' : ''}` })));
  if (chosen && options.some((m) => m.uin === chosen)) select.value = String(chosen);
  view.identity.set(view.chat, Number(select.value) || 0);
  $('open-temp-chat').hidden = chatInfo(view.chat).kind !== 'group';
}

function drawChat() {
  $('chat-title').textContent = chatTitle(view.chat);
  $('chat-title').dataset.chat = view.chat;
  $('chat-title').title = chatTitle(view.chat);
  drawIdentity();
  const chat = view.world.chats[view.chat];
  const box = $('messages');
  const switched = view.drawnChat !== view.chat;
  // Entries are redrawn only when they changed, so a picture already loaded keeps its height
  // and the lines below it do not move.
  const me = view.identity.get(view.chat);
  const drawn = switched ? new Map() : view.entryNodes;
  const kept = new Map();
  const entries = chat ? chat.entries.filter((e) => !e.recalled) : [];
  const before = switched ? new Set() : view.lineIds;
  view.lineIds = new Set(entries.map(lineId));
  const arrived = entries.filter((e) => !before.has(lineId(e))).length;
  const nodes = entries.map((entry) => {
    const key = JSON.stringify([entry, me, entry.kind === 'system' ? '' : roleOf(entry.senderUin)]);
    let node = drawn.get(key);
    if (!node || kept.has(key)) node = drawEntry(entry);
    kept.set(key, node);
    return node;
  });
  view.entryNodes = kept;
  $('message-list').replaceChildren(...nodes);
  box.dataset.chat = view.chat;
  view.drawnChat = view.chat;
  if (switched) {
    view.unseen = 0;
    follow(true);
  } else if (view.following) {
    scrollToNewest();
  } else if (arrived) {
    view.unseen += arrived;
  }
  drawNewMessagesHint();
}

// What a line of the chat is, whatever changes in it: a message is its sequence number; system
// lines have none.
function lineId(entry) {
  return entry.kind === 'system' ? `s:${entry.time}:${entry.systemKind}:${entry.content}` : `m:${entry.seq}`;
}

function scrollToNewest() {
  const box = $('messages');
  box.scrollTop = box.scrollHeight;
  view.ourScrollTop = box.scrollTop;
}

function follow(on) {
  view.following = on;
  $('messages').dataset.following = String(on);
  if (on) {
    view.unseen = 0;
    scrollToNewest();
  }
  drawNewMessagesHint();
}

function drawNewMessagesHint() {
  const hint = $('new-messages');
  hint.hidden = view.following || view.unseen === 0;
  hint.dataset.count = String(view.unseen);
  hint.textContent = `${view.unseen} 条新消息 ↓`;
}

// Only the person's scrolling decides whether the chat follows: a scroll event that finds the
// position our own scrolling left is ours, even when lines have grown below it meanwhile.
function onMessagesScroll() {
  const box = $('messages');
  if (box.scrollTop === view.ourScrollTop) return;
  view.ourScrollTop = null;
  const nearBottom = box.scrollHeight - box.scrollTop - box.clientHeight <= NEAR_BOTTOM_PX;
  if (nearBottom !== view.following) follow(nearBottom);
}

function roleOf(uin) {
  const info = chatInfo(view.chat);
  const group = info.group ? groupOf(info.group) : null;
  const member = group && group.members.find((m) => m.uin === uin);
  return member ? member.role : '';
}

function drawEntry(entry) {
  if (entry.kind === 'system') {
    return el('div', { class: 'entry system', 'data-kind': 'system', 'data-system-kind': entry.systemKind },
      el('span', { class: 'system-text', text: entry.content }));
  }
  const bot = view.world.bot.uin;
  const fromBot = entry.senderUin === bot;
  const me = view.identity.get(view.chat);
  const node = el('div', {
    class: 'entry' + (fromBot ? ' from-bot' : '') + (entry.senderUin === me ? ' mine' : ''),
    'data-kind': 'message', 'data-seq': entry.seq, 'data-sender': entry.senderUin, 'data-from-bot': String(fromBot),
  });
  const sender = el('div', { class: 'sender', text: `${entry.senderName} (${entry.senderUin})` });
  const role = roleOf(entry.senderUin);
  if (ROLE_NAMES[role]) sender.append(el('span', { class: 'role-tag', text: ROLE_NAMES[role] }));
  if (!fromBot) {
    sender.append(' ', el('button', { class: 'recall-button', type: 'button', 'data-seq': entry.seq, text: '撤回',
      title: '以发送者身份撤回', onclick: () => recall(entry.seq) }));
  }
  node.append(sender);
  const bubble = el('div', { class: 'bubble' });
  if (entry.quote) {
    bubble.append(el('div', { class: 'quote', 'data-quote-seq': entry.quote.seq,
      text: entry.quote.text ? `${entry.quote.senderName}: ${entry.quote.text}` : '(原消息不可见)' }));
  }
  const content = el('div', { class: 'content' });
  appendContent(content, entry);
  bubble.append(content);
  for (const image of entry.images) {
    // The size is known before the bytes arrive: keeping it free keeps the lines below still.
    const scale = image.width && image.height ? Math.min(1, PICTURE_MAX_PX / image.width, PICTURE_MAX_PX / image.height) : 0;
    const picture = el('img', { class: 'picture', 'data-file-id': image.fileId, src: `/sim/files/${image.fileId}`,
      width: scale ? Math.round(image.width * scale) : undefined, height: scale ? Math.round(image.height * scale) : undefined, alt: '[图片]' });
    picture.addEventListener('error', () => picture.replaceWith(el('span', { class: 'missing-picture', 'data-file-id': image.fileId, text: '[图片 未上传]' })));
    bubble.append(picture);
  }
  if (entry.voice) bubble.append(el('span', { class: 'voice', text: `[语音 ${entry.voice.size} 字节]` }));
  node.append(bubble);
  return node;
}

// Text with mentions and faces as QQ shows them: "@Nick" (found in order) and "[表情N]".
function appendContent(box, entry) {
  if (entry.subMsgType === 12 || entry.subMsgType === 51) {
    box.append(el('span', { class: 'card', 'data-sub-msg-type': entry.subMsgType, text: (entry.subMsgType === 12 ? 'XML 卡片 ' : 'JSON 卡片 ') + entry.content }));
    return;
  }
  let text = entry.content;
  const leading = [];
  const marks = [];
  let from = 0;
  for (const m of entry.mentions) {
    const label = '@' + m.nick;
    const at = text.indexOf(label, from);
    if (at < 0) { leading.push(m); continue; }
    marks.push({ at, length: label.length, m });
    from = at + label.length;
  }
  for (const m of leading) box.append(el('span', { class: 'mention', 'data-uin': m.uin, text: '@' + (m.nick || m.uin) }), ' ');
  let cursor = 0;
  const appendText = (part) => {
    const faces = /\[表情(\d+)\]/g;
    let last = 0;
    for (let match; (match = faces.exec(part));) {
      if (match.index > last) box.append(part.slice(last, match.index));
      const id = Number(match[1]);
      box.append(el('span', { class: 'face', 'data-face': id, title: `表情 ${id}`, text: `[${FACE_NAMES.get(id) || '表情' + id}]` }));
      last = match.index + match[0].length;
    }
    if (last < part.length) box.append(part.slice(last));
  };
  for (const mark of marks) {
    appendText(text.slice(cursor, mark.at));
    box.append(el('span', { class: 'mention', 'data-uin': mark.m.uin, text: text.substr(mark.at, mark.length) }));
    cursor = mark.at + mark.length;
  }
  appendText(text.slice(cursor));
}

function drawCall(call) {
  const item = el('li', { class: 'call', 'data-cgi-cmd': call.cgiCmd || call.target.split('?')[0], 'data-ok': String(call.ok), 'data-id': call.id });
  const when = new Date(call.time * 1000).toLocaleTimeString();
  item.append(el('details', {},
    el('summary', { text: `${when} ${call.cgiCmd || call.target.split('?')[0]}${call.ok ? '' : ' ✗'}` }),
    el('pre', { class: 'call-request', text: JSON.stringify(call.request, null, 1) }),
    el('pre', { class: 'call-reply', text: JSON.stringify(call.reply, null, 1) })));
  return item;
}

function addCall(call) {
  view.calls.push(call);
  if (view.calls.length > 300) view.calls.shift();
  const log = $('call-log');
  log.prepend(drawCall(call));
  while (log.children.length > 300) log.lastChild.remove();
  $('call-count').textContent = String(view.calls.length);
}

function setConnections(count) {
  const status = $('bridge-status');
  status.dataset.connections = String(count);
  status.textContent = count > 0 ? `bridge connected (${count})` : 'bridge not connected';
}

const APP_TEXTS = {
  linked: 'app linked',
  up: 'app up, not linked',
  down: 'app down',
  checking: 'app: checking…',
  unwatched: 'app: not watched',
};
const APP_HOW = 'opq-sim never speaks to the application: every second it looks at the connections '
  + 'to its address open on this machine (in the playground, the bridge\'s link), and while none '
  + 'stays open it opens a TCP connection to the address and closes it at once, sending nothing. '
  + '"linked": a connection to the application has stayed open; "up, not linked": it listens '
  + 'but the bridge is not connected (a wrong path or token: the bridge\'s console says which); '
  + '"down": nothing listens there.';

// The other side of the bridge: the OneBot application, as the simulator's probe sees it.
function setOneBotApp(app) {
  if (!app) return;
  view.oneBotApp = app;
  const status = $('app-status');
  const state = app.state === 'up' && !app.linkChecked ? 'up-unchecked' : app.state;
  status.dataset.state = app.state;
  status.textContent = state === 'up-unchecked' ? 'app up' : (APP_TEXTS[app.state] || app.state);
  const since = app.since ? ` (since ${new Date(app.since * 1000).toLocaleTimeString()})` : '';
  status.title = app.state === 'unwatched'
    ? `bridge ↔ OneBot app: not watched, ${app.detail}. ./run.sh --demo passes the address (opq-sim --onebot-url URL).`
    : `bridge ↔ OneBot app at ${app.url}: ${app.detail}${since}.\n${APP_HOW}`;
}

// --- acting --------------------------------------------------------------------------------

function selectChat(key) {
  view.chat = key;
  store(STORED_CHAT, key);
  view.mentions = [];
  closeMentions();
  showChats(false);
  drawChatList();
  drawChat();
  $('message-input').focus();
}

async function send() {
  const input = $('message-input');
  const content = input.value;
  const mentions = view.mentions
    .map((m) => ({ uin: m.uin, at: content.indexOf('@' + m.name) }))
    .filter((m) => m.at >= 0)
    .sort((a, b) => a.at - b.at)
    .map((m) => m.uin);
  const body = { chat: view.chat, from: Number($('identity').value), content, mentions,
    images: view.images.map((i) => ({ base64: i.base64 })) };
  $('send-error').textContent = '';
  const result = await post('/sim/api/send', body);
  if (!result.ok) {
    $('send-error').textContent = result.error;
    return;
  }
  input.value = '';
  view.mentions = [];
  view.images = [];
  drawImagePreview();
  follow(true);  // one's own line is always shown
}

async function recall(seq) {
  const result = await post('/sim/api/recall', { chat: view.chat, seq });
  if (!result.ok) $('send-error').textContent = result.error;
}

async function pageEvent(kind) {
  const info = chatInfo(view.chat);
  const body = { kind, group: info.group, uin: Number($('event-uin').value) || undefined,
    nick: $('event-nick').value || undefined, comment: $('event-comment').value || undefined };
  if (kind === 'member_leave') body.uin = Number($('identity').value);
  if (kind === 'group_invitation') body.invitor = view.world.friends.length ? view.world.friends[0].uin : undefined;
  const result = await post('/sim/api/event', body);
  const out = $('event-result');
  out.dataset.ok = String(result.ok);
  out.textContent = result.ok ? `${kind}: 已推送 ${result.eventsPushed} 个事件` : `${kind}: ${result.error}`;
}

// --- mentions and faces ----------------------------------------------------------------------

function mentionCandidates(query) {
  const info = chatInfo(view.chat);
  const group = info.kind === 'group' ? groupOf(info.group) : null;
  if (!group) return [];
  const q = query.toLowerCase();
  const all = [{ uin: 0, name: '全体成员', nick: '全体成员' }, ...group.members];
  return all.filter((m) => !q || m.name.toLowerCase().includes(q) || m.nick.toLowerCase().includes(q) || String(m.uin).startsWith(q));
}

function updateMentions() {
  const input = $('message-input');
  const before = input.value.slice(0, input.selectionStart);
  const match = /(^|\s)@([^\s@]*)$/.exec(before);
  if (!match || chatInfo(view.chat).kind !== 'group') return closeMentions();
  const start = before.length - match[2].length - 1;
  view.mentionQuery = { start, end: input.selectionStart };
  const list = $('mention-list');
  const candidates = mentionCandidates(match[2]);
  if (!candidates.length) return closeMentions();
  view.mentionActive = Math.min(view.mentionActive, candidates.length - 1);
  list.replaceChildren(...candidates.map((m, i) => el('div', {
    class: 'mention-option' + (i === view.mentionActive ? ' active' : ''), 'data-uin': m.uin,
    onmousedown: (event) => { event.preventDefault(); pickMention(m); } },
  m.name, el('span', { class: 'uin', text: m.uin ? String(m.uin) : '' }))));
  list.hidden = false;
}

function closeMentions() {
  view.mentionQuery = null;
  view.mentionActive = 0;
  $('mention-list').hidden = true;
}

function pickMention(member) {
  const input = $('message-input');
  const { start, end } = view.mentionQuery;
  const label = '@' + member.name + ' ';
  input.value = input.value.slice(0, start) + label + input.value.slice(end);
  const caret = start + label.length;
  input.setSelectionRange(caret, caret);
  view.mentions.push({ uin: member.uin, name: member.name });
  closeMentions();
  input.focus();
}

function drawFaces() {
  $('face-list').replaceChildren(...FACES.map(([id, name]) => el('button', { class: 'face-option', type: 'button',
    'data-face': id, text: name, onclick: () => insertText(`[表情${id}]`) })));
}

function insertText(text) {
  const input = $('message-input');
  const at = input.selectionStart;
  input.value = input.value.slice(0, at) + text + input.value.slice(input.selectionEnd);
  input.setSelectionRange(at + text.length, at + text.length);
  $('face-list').hidden = true;
  input.focus();
}

function drawImagePreview() {
  const preview = $('image-preview');
  preview.hidden = view.images.length === 0;
  preview.replaceChildren(...view.images.map((i) => el('span', { class: 'pending-image' },
    el('img', { src: i.url, alt: i.name }), i.name)));
  if (view.images.length) preview.append(el('button', { type: 'button', id: 'image-clear', text: '移除',
    onclick: () => { view.images = []; drawImagePreview(); } }));
}

function readImage(file) {
  const reader = new FileReader();
  reader.onload = () => {
    const url = reader.result;
    view.images.push({ name: file.name, url, base64: url.slice(url.indexOf(',') + 1) });
    drawImagePreview();
  };
  reader.readAsDataURL(file);
}

// --- wiring --------------------------------------------------------------------------------

function connect() {
  const socket = new WebSocket(`ws://${location.host}/sim/ws`);
  socket.onmessage = (message) => {
    const update = JSON.parse(message.data);
    if (update.type === 'state') {
      view.world = update.world;
      setConnections(update.bridgeConnections);
      setOneBotApp(update.oneBotApp);
      if (update.calls) {
        view.calls = [];
        $('call-log').replaceChildren();
        update.calls.forEach(addCall);
      }
      drawAll();
      document.body.dataset.ready = 'true';
    } else if (update.type === 'call') {
      addCall(update.call);
    } else if (update.type === 'status') {
      setConnections(update.bridgeConnections);
      setOneBotApp(update.oneBotApp);
    }
  };
  socket.onclose = () => {
    document.body.dataset.ready = 'false';
    setTimeout(connect, 1000);
  };
}

// On a narrow screen the chat list and the side panel fold away; these open and close them.
function showChats(open) {
  document.body.dataset.chatsOpen = String(open);
  $('chats-toggle').setAttribute('aria-expanded', String(open));
}

function showPanel(open) {
  document.body.dataset.panelOpen = String(open);
  $('side-panel-toggle').setAttribute('aria-expanded', String(open));
}

document.addEventListener('DOMContentLoaded', () => {
  const picked = loadStored(STORED_IDENTITIES, {});
  view.picked = picked && typeof picked === 'object' && !Array.isArray(picked) ? picked : {};
  showChats(false);
  showPanel(false);
  drawFaces();
  $('composer').addEventListener('submit', (event) => { event.preventDefault(); send(); });
  const input = $('message-input');
  input.addEventListener('input', updateMentions);
  input.addEventListener('click', updateMentions);
  input.addEventListener('keydown', (event) => {
    const list = $('mention-list');
    if (!list.hidden) {
      const options = [...list.children];
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        view.mentionActive = (view.mentionActive + (event.key === 'ArrowDown' ? 1 : options.length - 1)) % options.length;
        updateMentions();
        return;
      }
      if (event.key === 'Enter' || event.key === 'Tab') {
        event.preventDefault();
        const chosen = options[view.mentionActive];
        const uin = Number(chosen.dataset.uin);
        const member = mentionCandidates(input.value.slice(view.mentionQuery.start + 1, view.mentionQuery.end)).find((m) => m.uin === uin);
        if (member) pickMention(member);
        return;
      }
      if (event.key === 'Escape') return closeMentions();
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      send();
    }
  });
  $('identity').addEventListener('change', () => {
    const uin = Number($('identity').value);
    view.identity.set(view.chat, uin);
    view.picked[view.chat] = uin;
    store(STORED_IDENTITIES, view.picked);
    drawChat();
  });
  const box = $('messages');
  box.addEventListener('scroll', onMessagesScroll);
  // Lines grow after they are drawn (a picture without a known size, a font, a wider window):
  // a chat that follows stays at its newest line.
  new ResizeObserver(() => { if (view.following) scrollToNewest(); }).observe($('message-list'));
  new ResizeObserver(() => { if (view.following) scrollToNewest(); }).observe(box);
  $('new-messages').addEventListener('click', () => follow(true));
  $('chats-toggle').addEventListener('click', () => showChats(document.body.dataset.chatsOpen !== 'true'));
  $('side-panel-toggle').addEventListener('click', () => showPanel(document.body.dataset.panelOpen !== 'true'));
  $('face-button').addEventListener('click', () => { $('face-list').hidden = !$('face-list').hidden; });
  $('image-input').addEventListener('change', (event) => { [...event.target.files].forEach(readImage); event.target.value = ''; });
  $('open-temp-chat').addEventListener('click', () => {
    const info = chatInfo(view.chat);
    selectChat(`temp:${info.group}:${$('identity').value}`);
  });
  for (const button of document.querySelectorAll('.event-buttons button')) {
    button.addEventListener('click', () => pageEvent(button.dataset.kind));
  }
  connect();
});
