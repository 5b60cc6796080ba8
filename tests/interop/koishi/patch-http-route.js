// Mends the HTTP event route of koishi-plugin-adapter-onebot 6.9.4 in an installed copy, for the
// interop tests only (the bridge is not changed for it): the route reads the posted event from
// `ctx.body`, which in Koa is the body of the response, still empty, instead of the request's
// `ctx.request.body` that plugin-server's koa-body parsed. As published, every post then fails:
// with a secret, the signature is computed over nothing and the route throws (500); without one,
// the event dispatched is undefined. The patch reads the request's body in those places, and
// nothing else of the adapter changes.
//
//   node patch-http-route.js ADAPTER_DIR
//
// Exit 0 when the route reads the request's body afterwards (also when it did before); exit 1,
// saying why, when the adapter's code is not the one this patch knows.
const fs = require('fs')
const path = require('path')

const file = path.join(process.argv[2] ?? '', 'lib', 'index.js')
const fail = (why) => {
  console.log(`the HTTP event route of ${file} cannot be patched: ${why}`)
  process.exit(1)
}

let source
try {
  source = fs.readFileSync(file, 'utf8')
} catch (error) {
  fail(`${error.message}`)
}
const routeStart = source.indexOf('this.ctx.server.post(path, (ctx) => {')
if (routeStart < 0) fail('it has no "this.ctx.server.post(path, (ctx) => {"')
const routeEnd = source.indexOf('ctx.status = 204;', routeStart)
if (routeEnd < 0) fail('its route does not end with "ctx.status = 204;"')
const route = source.slice(routeStart, routeEnd)

// The signature's JSON.stringify, the debug line and dispatchSession: three reads of the event.
const kReads = 3
const unpatched = route.split('ctx.body').length - 1
const patched = route.split('ctx.request.body').length - 1
if (unpatched === 0 && patched === kReads) {
  console.log(`the HTTP event route of ${file} reads the request's body (patched before)`)
  process.exit(0)
}
if (unpatched !== kReads || patched !== 0) {
  fail(`its route reads ctx.body ${unpatched} times and ctx.request.body ${patched} times, ` +
    `not ${kReads} and 0`)
}
const mended = route.replaceAll('ctx.body', 'ctx.request.body')
fs.writeFileSync(file, source.slice(0, routeStart) + mended + source.slice(routeEnd))
console.log(`the HTTP event route of ${file} now reads the request's body`)
