// The OneBot v11 HTTP API as a request is read: whether its token is right, and which action
// frame it stands for. Pure functions over the request the server took; the frame then goes
// through the same dispatcher as a WebSocket frame, and its reply becomes the HTTP answer.
//
// Threads: pure functions; any thread.
#ifndef BRIDGE_ONEBOT_HTTP_API_H_
#define BRIDGE_ONEBOT_HTTP_API_H_

#include <string>
#include <string_view>

#include "links/net_server.h"

namespace bridge {

// 0 when `token` is empty or the request presents it ("Authorization: Bearer TOKEN" or
// "Token TOKEN", the scheme in any case, or "?access_token=TOKEN"); 401 when it presents none,
// 403 when it presents another. The comparison takes the same time whatever the token.
int accessTokenStatus(const NetRequest& request, std::string_view token);

struct HttpActionCall {
  int httpStatus = 0;  // 0: dispatch `frame`; else answer with this status (400, 404, 405, 406)
  std::string frame;   // {"action":NAME,"params":{...}} as UTF-8 JSON text
};

// The action frame of an HTTP API request: the action is the path without its leading '/'
// ("/send_msg", "/send_msg_async", "/.handle_quick_operation"); GET takes the parameters from
// the query, POST from a JSON object body (application/json) or a form body
// (application/x-www-form-urlencoded), the query's parameters beneath the body's. Query and form
// values arrive as JSON strings: the actions take digit strings for numbers and "true"/"false"
// for booleans. Another content type is 406, a body that is no JSON object 400, a path that
// names no action 404, another method 405. The `access_token` parameter is not passed on.
HttpActionCall httpActionCall(const NetRequest& request);

// The HTTP status for an action's reply: 404 for retcode 1404 (no such action), else 200.
int httpStatusOfReply(int retcode);

// `text` as a JSON string literal (quotes included); UTF-8 passes as it is, controls escaped.
std::string jsonQuoted(std::string_view text);

}  // namespace bridge

#endif  // BRIDGE_ONEBOT_HTTP_API_H_
