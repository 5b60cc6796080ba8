#include "onebot/http_api.h"

#include <utility>
#include <vector>

#include "core/ascii.h"
namespace bridge {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Equal without an early exit, so the time taken tells nothing of where a guess went wrong.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (b.empty() ? 0 : b[i % b.size()]));
  }
  return difference == 0;
}

// The media type of a Content-Type value, lower case, without parameters.
std::string mediaType(std::string_view contentType) {
  std::string out;
  for (char c : trimmed(contentType.substr(0, contentType.find(';')))) out += asciiLower(c);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs as JSON members ("a":"1","b":"2"), the token left out; "" when none.
std::string members(const Pairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (name == "access_token") continue;
    if (!out.empty()) out += ',';
    out += jsonQuoted(name) + ":" + jsonQuoted(value);
  }
  return out;
}

}  // namespace

std::string jsonQuoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 15];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

int accessTokenStatus(const NetRequest& request, std::string_view token) {
  if (token.empty()) return 0;
  std::string_view presented;
  bool any = false;
  const std::string_view authorization = trimmed(request.header("authorization"));
  if (!authorization.empty()) {
    any = true;
    for (std::string_view scheme : {"bearer ", "token "}) {
      if (startsWithIgnoringCase(authorization, scheme)) {
        presented = trimmed(authorization.substr(scheme.size()));
      }
    }
  }
  std::string fromQuery;
  if (presented.empty()) {
    for (const auto& [name, value] : parseQueryString(request.query)) {
      if (name == "access_token") {
        any = true;
        fromQuery = value;
        presented = fromQuery;
      }
    }
  }
  if (!any) return 401;
  return sameSecret(presented, token) ? 0 : 403;
}

HttpActionCall httpActionCall(const NetRequest& request) {
  HttpActionCall call;
  const std::string path = percentDecode(request.path);
  std::string_view action = path;
  if (action.starts_with("/")) action.remove_prefix(1);
  if (action.ends_with("/")) action.remove_suffix(1);
  if (action.empty() || action.find('/') != std::string_view::npos) {
    call.httpStatus = 404;
    return call;
  }
  const Pairs query = parseQueryString(request.query);
  std::string params;
  if (request.method == "GET" || request.method == "HEAD") {
    params = "{" + members(query) + "}";
  } else if (request.method == "POST") {
    const std::string type = mediaType(request.header("content-type"));
    const std::string_view body = trimmed(request.body);
    if (type == "application/json") {
      if (body.empty()) {
        params = "{" + members(query) + "}";
      } else if (body.front() != '{' || body.back() != '}') {
        call.httpStatus = 400;
        return call;
      } else {
        // The query's members go first: where a name is in both, the body's comes last and
        // wins, as the body is what the caller meant.
        const std::string fromQuery = members(query);
        std::string inner(trimmed(body.substr(1, body.size() - 2)));
        params = "{" + fromQuery + (fromQuery.empty() || inner.empty() ? "" : ",") + inner + "}";
      }
    } else if (type == "application/x-www-form-urlencoded" || (type.empty() && body.empty())) {
      Pairs pairs = query;
      for (auto& pair : parseQueryString(body)) pairs.push_back(std::move(pair));
      params = "{" + members(pairs) + "}";
    } else {
      call.httpStatus = 406;
      return call;
    }
  } else {
    call.httpStatus = 405;
    return call;
  }
  call.frame = "{\"action\":" + jsonQuoted(action) + ",\"params\":" + params + "}";
  return call;
}

int httpStatusOfReply(int retcode) {
  if (retcode == 1404) return 404;
  if (retcode == 1400) return 400;
  return 200;
}

}  // namespace bridge
