// A Koishi application as a bot operator writes one: Koishi's server on 127.0.0.1:PORT (the first
// argument), the OneBot adapter for the bot 10000, a "ping" command that answers with a quote
// of the message, a mention of its sender and " pong", and a "history" command that reports the
// chat's messages as Koishi lists them. Lines starting with "INTEROP" are what the test waits
// for.
//
// The adapter waits for the bridge as a reverse WebSocket at /onebot, unless the second argument
// gives its connection settings as JSON, as koishi.yml would: {"protocol": "ws", "endpoint":
// "ws://...", "token": "..."} or {"protocol": "http", "endpoint": "http://...", "path": "/onebot",
// "secret": "...", "token": "..."}.
const { Context, Logger, h } = require('koishi')

const report = (...words) => console.log('INTEROP', ...words)
// The packages are ES modules compiled to CommonJS: the plugin is their default export.
const plugin = (name) => require(name).default

// The adapter's debug lines show every frame both ways, for the failure report.
Logger.levels.base = 3

const ctx = new Context({ prefix: ['/'] })
ctx.plugin(plugin('@koishijs/plugin-http'))
ctx.plugin(plugin('@koishijs/plugin-server'), { host: '127.0.0.1', port: Number(process.argv[2]) })
const connection = process.argv[3] ? JSON.parse(process.argv[3]) : { protocol: 'ws-reverse', path: '/onebot' }
ctx.plugin(plugin('koishi-plugin-adapter-onebot'), {
  selfId: '10000',
  // A call the bridge never answers keeps the bot offline for this long: seconds, not a minute.
  responseTimeout: 10000,
  // The same for an HTTP API call.
  timeout: 10000,
  ...connection,
})

// The adapter calls get_login_info and get_guild_service_profile at connect; the bot goes online
// (status 1) once both have been answered.
ctx.on('bot-status-updated', (bot) => {
  report(`status ${bot.platform} ${bot.selfId} ${bot.status} user=${bot.user?.id}`)
})

ctx.on('message', (session) => {
  report(`message ${session.type} ${session.subtype} id=${session.messageId} ` +
    `user=${session.userId} channel=${session.channelId} content=${JSON.stringify(session.content)}`)
})

ctx.command('ping').action(async ({ session }) => {
  report(`ping ${session.isDirect ? 'private' : 'group'} id=${session.messageId} user=${session.userId}`)
  try {
    const ids = await session.send(h('', h.quote(session.messageId), h.at(session.userId), ' pong'))
    report(`pong sent ${JSON.stringify(ids)}`)
  } catch (error) {
    report(`pong failed ${error}`)
  }
})

// "history" lists the chat as bot.getMessageList gives it (the adapter asks the chat's history
// of the bridge), oldest first, and then the page before the last of them (the adapter asks
// get_msg for that message's message_seq and the history before it).
const listed = (page) => JSON.stringify(page.data.map((m) => ({ id: m.id, user: m.user?.id, content: m.content })))
ctx.command('history').action(async ({ session }) => {
  try {
    const page = await session.bot.getMessageList(session.channelId)
    report(`history ${listed(page)}`)
    const before = await session.bot.getMessageList(session.channelId, page.data.at(-1).id)
    report(`history before ${listed(before)}`)
  } catch (error) {
    report(`history failed ${error}`)
  }
})

ctx.start().then(() => report('ready'), (error) => {
  report(`start failed ${error}`)
  process.exit(1)
})
