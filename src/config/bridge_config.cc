#include "config/bridge_config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <type_traits>

#include "core/console_log.h"

namespace bridge {
namespace {

// [rate_limit] frequency: from one send in 1,000 s to 1,000 a second.
constexpr double kLeastSendFrequency = 0.001;
constexpr double kMostSendFrequency = 1000;
constexpr int kDefaultWsPort = 6700;
constexpr int kDefaultHttpPort = 5700;

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

const char* typeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a number with a fraction";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

// The shortest text that reads back as `value` (TOML takes it: "1", "0.5", "1e-05").
std::string shortNumber(double value) {
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

// clang-format off
constexpr std::string_view kTopLevelKeys[] = {
    "data_dir", "access_token", "access_token_file", "action_workers", "action_queue",
    "chat_queue", "max_frame_bytes", "event_buffer", "event_buffer_bytes", "event_max_age",
    "write_queue_bytes", "no_stdin", "log_level", "log_file",
    "opq", "event", "filter", "rate_limit", "metrics", "ws_reverse", "ws", "http", "http_post",
    "account"};
// clang-format on

bool isTopLevelKey(std::string_view key) {
  for (std::string_view known : kTopLevelKeys) {
    if (key == known) return true;
  }
  return false;
}

// Walks one table, taking the keys it knows; whatever is left when it ends is an unknown key.
class TableReader {
 public:
  TableReader(const toml::table& table, std::string path, std::string_view fileName,
              std::vector<std::string>* problems)
      : table_(table), path_(std::move(path)), fileName_(fileName), problems_(problems) {}

  ~TableReader() {
    for (auto&& [key, node] : table_) {
      if (taken_.count(std::string(key.str())) == 0) {
        std::string what = "unknown key " + quoted(qualified(key.str()));
        // TOML puts every key below a [table] header into that table; a top-level option
        // written after [opq] is the commonest slip.
        if (!path_.empty() && isTopLevelKey(key.str())) {
          what += " (" + quoted(key.str()) +
                  " is a top-level key: write it above the first "
                  "[table])";
        }
        problemAt(key.source(), what);
      }
    }
  }

  std::string qualified(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  const toml::node* take(std::string_view key) {
    taken_.insert(std::string(key));
    return table_.get(key);
  }

  void problemAt(const toml::source_region& where, const std::string& what) {
    std::string line(fileName_);
    if (where.begin.line > 0) {
      line += ":" + std::to_string(where.begin.line) + ":" + std::to_string(where.begin.column);
    }
    problems_->push_back(line + ": " + what);
  }

  void problemAtTable(const std::string& what) { problemAt(table_.source(), what); }

  void wrongType(std::string_view key, const toml::node& node, const std::string& expected) {
    problemAt(node.source(),
              quoted(qualified(key)) + " must be " + expected + ", not " + typeName(node));
  }

  void badValue(std::string_view key, const toml::node& node, const std::string& allowed) {
    problemAt(node.source(), quoted(qualified(key)) + " must be " + allowed);
  }

  // Each reader leaves `*out` alone when the key is absent and reports a problem when it is
  // of the wrong type or out of range.
  void text(std::string_view key, std::string* out, bool mayBeEmpty = true) {
    const toml::node* node = take(key);
    if (node == nullptr) return;
    if (!node->is_string()) return wrongType(key, *node, "a string");
    std::string value = node->as_string()->get();
    if (!mayBeEmpty && value.empty()) return badValue(key, *node, "a non-empty string");
    *out = std::move(value);
  }

  template <typename T>
  void number(std::string_view key, T* out, int64_t min, int64_t max) {
    const toml::node* node = take(key);
    if (node == nullptr) return;
    if (!node->is_integer()) return wrongType(key, *node, "an integer");
    const int64_t value = node->as_integer()->get();
    if (value < min || value > max) {
      return badValue(key, *node,
                      "an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    *out = static_cast<T>(value);
  }

  // An integer or a number with a fraction, within [min, max].
  void real(std::string_view key, double* out, double min, double max) {
    const toml::node* node = take(key);
    if (node == nullptr) return;
    if (!node->is_number()) return wrongType(key, *node, "a number");
    const double value = node->is_integer() ? static_cast<double>(node->as_integer()->get())
                                            : node->as_floating_point()->get();
    if (!(value >= min && value <= max)) {
      return badValue(key, *node, "a number from " + shortNumber(min) + " to " + shortNumber(max));
    }
    *out = value;
  }

  void flag(std::string_view key, bool* out) {
    const toml::node* node = take(key);
    if (node == nullptr) return;
    if (!node->is_boolean()) return wrongType(key, *node, "true or false");
    *out = node->as_boolean()->get();
  }

  void format(std::string_view key, MessageFormat* out) {
    const toml::node* node = take(key);
    if (node == nullptr) return;
    if (!node->is_string()) return wrongType(key, *node, "a string");
    const std::string& value = node->as_string()->get();
    if (value == "string") {
      *out = MessageFormat::kString;
    } else if (value == "array") {
      *out = MessageFormat::kArray;
    } else {
      badValue(key, *node, "\"string\" or \"array\"");
    }
  }

  void level(std::string_view key, LogLevel* out) {
    const toml::node* node = take(key);
    if (node == nullptr) return;
    if (!node->is_string()) return wrongType(key, *node, "a string");
    const std::optional<LogLevel> named = logLevelNamed(node->as_string()->get());
    if (!named) return badValue(key, *node, "\"debug\", \"info\" or \"warn\"");
    *out = *named;
  }

  void token(std::string_view key, std::string* out) {
    const toml::node* node = take(key);
    if (node == nullptr) return;
    if (!node->is_string()) return wrongType(key, *node, "a string");
    const std::string& value = node->as_string()->get();
    // An empty token is none: a way may leave the default token off for itself.
    // The token itself never appears in a problem line.
    if (!value.empty() && !isUsableAccessToken(value)) {
      return badValue(key, *node,
                      "a token of letters, digits and - . _ ~ + / (then any '='), without "
                      "spaces or control characters");
    }
    *out = value;
  }

  // An array of strings, each one of `allowed`; it replaces `*out` whole.
  void words(std::string_view key, std::span<const std::string_view> allowed,
             std::vector<std::string>* out) {
    const toml::array* array = list(key);
    if (array == nullptr) return;
    std::string choices;
    for (size_t i = 0; i < allowed.size(); ++i) {
      choices += (i == 0 ? "" : i + 1 == allowed.size() ? " or " : ", ") + quoted(allowed[i]);
    }
    std::vector<std::string> values;
    for (const toml::node& element : *array) {
      if (!element.is_string()) {
        return problemAt(element.source(), quoted(qualified(key)) + " must hold only " + choices +
                                               ", not " + typeName(element));
      }
      const std::string& value = element.as_string()->get();
      if (std::find(allowed.begin(), allowed.end(), value) == allowed.end()) {
        return problemAt(element.source(), quoted(qualified(key)) + " must hold only " + choices +
                                               ", not " + quoted(value));
      }
      values.push_back(value);
    }
    *out = std::move(values);
  }

  // An array of QQ or group numbers (positive integers); it replaces `*out` whole.
  void ids(std::string_view key, std::vector<int64_t>* out) {
    const toml::array* array = list(key);
    if (array == nullptr) return;
    std::vector<int64_t> values;
    for (const toml::node& element : *array) {
      if (!element.is_integer() || element.as_integer()->get() <= 0) {
        return problemAt(element.source(),
                         quoted(qualified(key)) + " must hold only positive integers, not " +
                             (element.is_integer() ? std::to_string(element.as_integer()->get())
                                                   : typeName(element)));
      }
      values.push_back(element.as_integer()->get());
    }
    *out = std::move(values);
  }

  // The sub-table at `key`, or nullptr (with a problem when it is something else).
  const toml::table* table(std::string_view key) {
    const toml::node* node = take(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) {
      wrongType(key, *node, "a table");
      return nullptr;
    }
    return node->as_table();
  }

  // The tables of an array of tables at `key` ([[key]]); empty when absent.
  std::vector<const toml::table*> tables(std::string_view key) {
    std::vector<const toml::table*> out;
    const toml::node* node = take(key);
    if (node == nullptr) return out;
    if (!node->is_array_of_tables()) {
      wrongType(key, *node, "an array of tables ([[" + std::string(key) + "]])");
      return out;
    }
    for (const toml::node& element : *node->as_array()) out.push_back(element.as_table());
    return out;
  }

  // The array at `key`, or nullptr (with a problem when it is something else).
  const toml::array* list(std::string_view key) {
    const toml::node* node = take(key);
    if (node == nullptr) return nullptr;
    if (!node->is_array()) {
      wrongType(key, *node, "an array");
      return nullptr;
    }
    return node->as_array();
  }

  const toml::table& source() const { return table_; }
  const std::string& path() const { return path_; }

 private:
  const toml::table& table_;
  const std::string path_;
  const std::string_view fileName_;
  std::vector<std::string>* problems_;
  std::set<std::string> taken_;
};

bool isHttpUrl(std::string_view url) {
  return url.starts_with("http://") || url.starts_with("https://");
}

// The keys `table` sets replace those of `*filter`, one by one.
void readFilter(const toml::table& table, std::string path, std::string_view fileName,
                std::vector<std::string>* problems, EventFilter* filter) {
  TableReader reader(table, std::move(path), fileName, problems);
  reader.words("post_types", kFilterPostTypes, &filter->postTypes);
  reader.words("message_types", kFilterMessageTypes, &filter->messageTypes);
  reader.ids("group_ids", &filter->groupIds);
  reader.ids("exclude_group_ids", &filter->excludeGroupIds);
  reader.ids("user_ids", &filter->userIds);
  reader.ids("exclude_user_ids", &filter->excludeUserIds);
  reader.flag("include_self", &filter->includeSelf);
}

// `pathPrefix` is "" for a top-level way, "account[N]." for an account's.
void readWay(WayKind kind, const toml::table& table, size_t index, std::string_view fileName,
             const std::string& pathPrefix, const std::string& defaultToken,
             MessageFormat defaultFormat, const EventFilter& defaultFilter,
             std::vector<std::string>* problems, std::vector<OneBotWay>* ways) {
  const std::string path =
      pathPrefix + std::string(wayKindName(kind)) + "[" + std::to_string(index) + "]";
  TableReader reader(table, path, fileName, problems);
  OneBotWay way;
  way.kind = kind;
  way.messageFormat = defaultFormat;
  way.accessToken = defaultToken;
  reader.token("access_token", &way.accessToken);
  reader.format("message_format", &way.messageFormat);
  const size_t before = problems->size();
  if (kind == WayKind::kHttp) {
    if (const toml::node* filter = reader.take("filter")) {
      reader.problemAt(filter->source(), quoted(path + ".filter") +
                                             ": the HTTP API sends no events; a filter belongs "
                                             "to [[ws_reverse]], [[ws]] or [[http_post]]");
    }
  } else {
    way.filter = defaultFilter;
    if (const toml::table* filter = reader.table("filter")) {
      readFilter(*filter, path + ".filter", fileName, problems, &way.filter);
    }
  }
  switch (kind) {
    case WayKind::kWsReverse: {
      reader.text("url", &way.url);
      reader.text("api_url", &way.apiUrl);
      reader.text("event_url", &way.eventUrl);
      const bool universal = !way.url.empty();
      const bool split = !way.apiUrl.empty() || !way.eventUrl.empty();
      if (universal == split || (split && (way.apiUrl.empty() || way.eventUrl.empty()))) {
        reader.problemAtTable(quoted(path) + " needs either url, or both api_url and event_url");
      }
      for (const std::string* url : {&way.url, &way.apiUrl, &way.eventUrl}) {
        if (!url->empty() && !isUsableWebSocketUrl(*url)) {
          reader.problemAtTable(quoted(path) + ": " + quoted(*url) +
                                " is not a ws:// or wss:// address");
        }
      }
      break;
    }
    case WayKind::kWs:
    case WayKind::kHttp:
      way.port = kind == WayKind::kWs ? kDefaultWsPort : kDefaultHttpPort;
      reader.text("host", &way.host, false);
      reader.number("port", &way.port, 1, 65535);
      break;
    case WayKind::kHttpPost:
      reader.text("url", &way.url);
      reader.token("secret", &way.secret);
      reader.number("timeout", &way.timeoutSeconds, 1, 600);
      if (way.url.empty()) {
        reader.problemAtTable(quoted(path) + " needs url");
      } else if (!isHttpUrl(way.url)) {
        reader.problemAtTable(quoted(path) + ": " + quoted(way.url) +
                              " is not an http:// or https:// address");
      }
      break;
  }
  // A server anyone on the network can reach would let anyone act as the account.
  if ((kind == WayKind::kWs || kind == WayKind::kHttp) && !isLoopbackHost(way.host) &&
      way.accessToken.empty()) {
    reader.problemAtTable(quoted(path) + " listens on " + quoted(way.host) +
                          ", which is not loopback, without an access_token: anyone who "
                          "reaches it could act as the account");
  }
  if (problems->size() == before) ways->push_back(std::move(way));
}

bool readTokenFile(const std::string& path, std::string* token, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot read " + quoted(path);
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string value = text.str();
  // A file written by an editor ends with a line break; it is not part of the token.
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  if (!isUsableAccessToken(value)) {
    *problem = quoted(path) +
               " must hold one token of letters, digits and - . _ ~ + / "
               "(then any '=')";
    return false;
  }
  *token = std::move(value);
  return true;
}

// The options of the queues and the kept events, at the top level and in an [[account]].
void readQueueOptions(TableReader& reader, BridgeSettings* settings) {
  reader.number("action_workers", &settings->actionWorkers, 1, 64);
  reader.number("action_queue", &settings->actionQueueTotal, 1, 100000000);
  reader.number("chat_queue", &settings->actionQueuePerChat, 1, 100000000);
  reader.number("event_buffer", &settings->eventBufferFrames, 0, 10000000);
  reader.number("event_buffer_bytes", &settings->eventBufferBytes, 1024,
                std::numeric_limits<int64_t>::max());
  reader.number("event_max_age", &settings->eventMaxAgeSeconds, 0, 604800);
}

void readRateLimit(const toml::table& table, const std::string& path, std::string_view fileName,
                   std::vector<std::string>* problems, RateLimitSettings* limit) {
  TableReader reader(table, path, fileName, problems);
  reader.flag("enabled", &limit->enabled);
  reader.real("frequency", &limit->frequency, kLeastSendFrequency, kMostSendFrequency);
  reader.number("bucket", &limit->bucket, 1, 1000000);
  reader.number("queue", &limit->queue, 1, 100000000);
}

constexpr WayKind kWayKinds[] = {WayKind::kWsReverse, WayKind::kWs, WayKind::kHttp,
                                 WayKind::kHttpPost};

// One [[account]] table over the top level's settings (`top`): its QQ number, its OPQ port, its
// options and its ways. Its sign-in is its own: the [opq] one names one account's group.
void readAccount(const toml::table& table, size_t index, std::string_view fileName,
                 const BridgeSettings& top, const EventFilter& topFilter,
                 std::vector<std::string>* problems, std::vector<BridgeSettings>* accounts) {
  const std::string path = "account[" + std::to_string(index) + "]";
  TableReader reader(table, path, fileName, problems);
  BridgeSettings account = top;
  account.ways.clear();
  account.botQq.clear();
  account.signInGroup.clear();
  int64_t qq = 0;
  int64_t port = 0;
  int64_t signInGroup = 0;
  reader.number("qq", &qq, 1, std::numeric_limits<int64_t>::max());
  reader.number("opq_port", &port, 1, 65535);
  reader.text("web_address", &account.webAddress, false);
  reader.number("sign_in_group", &signInGroup, 0, std::numeric_limits<int64_t>::max());
  reader.token("access_token", &account.accessToken);
  readQueueOptions(reader, &account);
  if (qq != 0) account.botQq = std::to_string(qq);
  if (port != 0) account.opqPort = std::to_string(port);
  if (signInGroup != 0) account.signInGroup = std::to_string(signInGroup);
  if (!table.contains("qq")) reader.problemAtTable(quoted(path + ".qq") + " is required");
  if (account.opqPort.empty() && !table.contains("opq_port")) {
    reader.problemAtTable(quoted(path) +
                          " needs opq_port, or [opq] port as every account's default");
  }
  if (const toml::table* event = reader.table("event")) {
    TableReader eventReader(*event, path + ".event", fileName, problems);
    eventReader.format("message_format", &account.messageFormat);
  }
  if (const toml::table* rateLimit = reader.table("rate_limit")) {
    readRateLimit(*rateLimit, path + ".rate_limit", fileName, problems, &account.rateLimit);
  }
  EventFilter filter = topFilter;
  if (const toml::table* own = reader.table("filter")) {
    readFilter(*own, path + ".filter", fileName, problems, &filter);
  }
  for (WayKind kind : kWayKinds) {
    const std::vector<const toml::table*> tables = reader.tables(wayKindName(kind));
    for (size_t i = 0; i < tables.size(); ++i) {
      readWay(kind, *tables[i], i, fileName, path + ".", account.accessToken, account.messageFormat,
              filter, problems, &account.ways);
    }
  }
  accounts->push_back(std::move(account));
}

}  // namespace

bool isUsableAccessToken(std::string_view token) {
  size_t i = 0;
  auto isTokenChar = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '+' || c == '/';
  };
  while (i < token.size() && isTokenChar(token[i])) ++i;
  if (i == 0) return false;
  while (i < token.size() && token[i] == '=') ++i;
  return i == token.size();
}

bool readConfigText(std::string_view text, std::string_view fileName,
                    std::string_view environmentToken, BridgeConfig* config,
                    std::vector<std::string>* problems) {
  const size_t before = problems->size();
  toml::table root;
  try {
    root = toml::parse(text, fileName);
  } catch (const toml::parse_error& error) {
    const toml::source_region& where = error.source();
    problems->push_back(std::string(fileName) + ":" + std::to_string(where.begin.line) + ":" +
                        std::to_string(where.begin.column) + ": " +
                        std::string(error.description()));
    return false;
  }
  BridgeSettings& settings = config->settings;
  {
    TableReader top(root, "", fileName, problems);
    if (!environmentToken.empty()) {
      if (isUsableAccessToken(environmentToken)) {
        settings.accessToken = std::string(environmentToken);
      } else {
        problems->push_back(
            "OPQBRIDGE_ACCESS_TOKEN must be a token of letters, digits and - . _ ~ + / (then "
            "any '=')");
      }
    }
    // With [[account]] tables each names its own QQ number; [opq] gives their default port.
    const toml::node* accountNode = root.get("account");
    const bool accountTables = accountNode != nullptr && accountNode->is_array_of_tables();
    if (const toml::table* opq = top.table("opq")) {
      TableReader reader(*opq, "opq", fileName, problems);
      int64_t port = 0;
      int64_t qq = 0;
      int64_t signInGroup = 0;
      reader.number("port", &port, 1, 65535);
      reader.number("qq", &qq, 1, std::numeric_limits<int64_t>::max());
      reader.text("web_address", &settings.webAddress, false);
      reader.number("sign_in_group", &signInGroup, 0, std::numeric_limits<int64_t>::max());
      if (port != 0) settings.opqPort = std::to_string(port);
      if (qq != 0) settings.botQq = std::to_string(qq);
      if (signInGroup != 0) settings.signInGroup = std::to_string(signInGroup);
      if (accountTables) {
        for (std::string_view key : {"qq", "sign_in_group"}) {
          if (const toml::node* node = opq->get(key)) {
            reader.problemAt(node->source(),
                             quoted("opq." + std::string(key)) +
                                 " belongs to one account: beside [[account]] tables, write it "
                                 "in its account's table");
          }
        }
      } else {
        if (!opq->contains("port")) reader.problemAtTable("\"opq.port\" is required");
        if (!opq->contains("qq")) reader.problemAtTable("\"opq.qq\" is required");
      }
    } else if (!root.contains("opq") && !accountTables) {
      problems->push_back(std::string(fileName) + ": the table [opq] with port and qq is required");
    }
    top.text("data_dir", &settings.dataDirectory, false);
    std::string tokenFile;
    top.token("access_token", &settings.accessToken);
    top.text("access_token_file", &tokenFile, false);
    if (!tokenFile.empty()) {
      if (root.contains("access_token")) {
        top.problemAt(root.get("access_token_file")->source(),
                      "set access_token or access_token_file, not both");
      } else {
        std::string problem;
        if (!readTokenFile(tokenFile, &settings.accessToken, &problem)) {
          top.problemAt(root.get("access_token_file")->source(), problem);
        }
      }
    }
    readQueueOptions(top, &settings);
    top.number("max_frame_bytes", &settings.maxFrameBytes, 1024, 1073741824);
    top.number("write_queue_bytes", &settings.writeQueueBytes, 65536,
               std::numeric_limits<int64_t>::max());
    top.flag("no_stdin", &settings.noStdin);
    top.level("log_level", &settings.logLevel);
    top.text("log_file", &settings.logFile);  // "": none, as --check writes it
    if (const toml::table* event = top.table("event")) {
      TableReader reader(*event, "event", fileName, problems);
      reader.format("message_format", &settings.messageFormat);
    }
    if (const toml::table* rateLimit = top.table("rate_limit")) {
      readRateLimit(*rateLimit, "rate_limit", fileName, problems, &settings.rateLimit);
    }
    if (const toml::table* metrics = top.table("metrics")) {
      TableReader reader(*metrics, "metrics", fileName, problems);
      reader.text("host", &settings.metricsHost, false);
      reader.number("port", &settings.metricsPort, 0, 65535);
    }
    const MessageFormat defaultFormat = settings.messageFormat;
    EventFilter defaultFilter;
    if (const toml::table* filter = top.table("filter")) {
      readFilter(*filter, "filter", fileName, problems, &defaultFilter);
    }
    std::vector<std::pair<WayKind, const toml::table*>> topWays;
    for (WayKind kind : kWayKinds) {
      const std::vector<const toml::table*> tables = top.tables(wayKindName(kind));
      for (size_t i = 0; i < tables.size(); ++i) {
        topWays.emplace_back(kind, tables[i]);
        readWay(kind, *tables[i], i, fileName, "", settings.accessToken, defaultFormat,
                defaultFilter, problems, &config->ways);
      }
    }
    const std::vector<const toml::table*> accountList = top.tables("account");
    // Each account starts from the top level's settings; the top-level ways are its own when
    // it is the only one.
    for (size_t i = 0; i < accountList.size(); ++i) {
      readAccount(*accountList[i], i, fileName, settings, defaultFilter, problems,
                  &config->accounts);
    }
    if (config->accounts.size() == 1) {
      std::vector<OneBotWay>& own = config->accounts[0].ways;
      own.insert(own.begin(), config->ways.begin(), config->ways.end());
    } else if (config->accounts.size() > 1) {
      std::map<std::string, size_t> seen;
      for (size_t i = 0; i < config->accounts.size(); ++i) {
        const std::string& qq = config->accounts[i].botQq;
        if (qq.empty()) continue;
        const auto [at, fresh] = seen.emplace(qq, i);
        if (!fresh) {
          top.problemAt(accountList[i]->get("qq")->source(),
                        "\"account[" + std::to_string(i) + "].qq\": " + qq +
                            " is listed twice (also account[" + std::to_string(at->second) + "])");
        }
      }
      size_t index[4] = {0, 0, 0, 0};
      for (const auto& [kind, table] : topWays) {
        const std::string path = std::string(wayKindName(kind)) + "[" +
                                 std::to_string(index[static_cast<int>(kind)]++) + "]";
        top.problemAt(table->source(), quoted(path) +
                                           " is outside any account, and several are configured: "
                                           "write it as [[account." +
                                           std::string(wayKindName(kind)) + "]] below its account");
      }
    }
  }
  if (problems->size() == before && config->accounts.empty() && config->ways.empty()) {
    problems->push_back(std::string(fileName) +
                        ": no way for a OneBot application to connect: add a [[ws_reverse]], "
                        "[[ws]], [[http]] or [[http_post]] table");
  }
  for (size_t i = 0; i < config->accounts.size() && problems->size() == before; ++i) {
    if (config->accounts[i].ways.empty()) {
      problems->push_back(std::string(fileName) + ": account[" + std::to_string(i) + "] (QQ " +
                          config->accounts[i].botQq +
                          ") has no way for a OneBot application to connect: add an "
                          "[[account.ws_reverse]], [[account.ws]], [[account.http]] or "
                          "[[account.http_post]] table below it");
    }
  }
  // Two servers cannot listen on one address, unless they are the same kind for different
  // accounts: that one server then serves each account whose name a request carries.
  struct Listener {
    std::string kind;
    std::set<size_t> accounts;
  };
  std::map<std::pair<std::string, int>, Listener> listeners;
  if (config->settings.metricsPort != 0) {
    listeners.emplace(std::make_pair(config->settings.metricsHost, config->settings.metricsPort),
                      Listener{"metrics", {}});
  }
  auto listen = [&](const std::vector<OneBotWay>& ways, size_t account) {
    for (const OneBotWay& way : ways) {
      if (way.kind != WayKind::kWs && way.kind != WayKind::kHttp) continue;
      const std::string kind(wayKindName(way.kind));
      const auto [at, fresh] =
          listeners.emplace(std::make_pair(way.host, way.port), Listener{kind, {account}});
      if (fresh) continue;
      if (at->second.kind == kind && at->second.accounts.insert(account).second) continue;
      problems->push_back(std::string(fileName) + ": two servers on " + way.host + ":" +
                          std::to_string(way.port));
    }
  };
  if (config->accounts.empty()) {
    listen(config->ways, 0);
  } else {
    for (size_t i = 0; i < config->accounts.size(); ++i) listen(config->accounts[i].ways, i);
  }
  return problems->size() == before;
}

bool readConfigFile(const std::string& path, std::string_view environmentToken,
                    BridgeConfig* config, std::vector<std::string>* problems) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problems->push_back(path + ": cannot be read");
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  return readConfigText(text.str(), path, environmentToken, config, problems);
}

std::string describeConfig(const BridgeConfig& config) {
  const BridgeSettings& s = config.settings;
  const bool accounts = !config.accounts.empty();
  auto secret = [](const std::string& value) { return value.empty() ? "\"\"" : "\"***\""; };
  auto format = [](MessageFormat f) {
    return f == MessageFormat::kArray ? "\"array\"" : "\"string\"";
  };
  auto list = [](const auto& values) {
    std::string text = "[";
    for (const auto& value : values) {
      if (text.size() > 1) text += ", ";
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
        text += quoted(value);
      } else {
        text += std::to_string(value);
      }
    }
    return text + "]";
  };
  std::ostringstream out;
  auto queues = [&out](const BridgeSettings& s) {
    out << "action_workers = " << s.actionWorkers << "\n"
        << "action_queue = " << s.actionQueueTotal << "\n"
        << "chat_queue = " << s.actionQueuePerChat << "\n";
  };
  auto kept = [&out](const BridgeSettings& s) {
    out << "event_buffer = " << s.eventBufferFrames << "\n"
        << "event_buffer_bytes = " << s.eventBufferBytes << "\n"
        << "event_max_age = " << s.eventMaxAgeSeconds << "\n";
  };
  auto rateLimit = [&out](const std::string& table, const RateLimitSettings& limit) {
    out << "[" << table << "]\n"
        << "enabled = " << (limit.enabled ? "true" : "false") << "\n"
        << "frequency = " << shortNumber(limit.frequency) << "\n"
        << "bucket = " << limit.bucket << "\n"
        << "queue = " << limit.queue << "\n";
  };
  auto ways = [&](const std::vector<OneBotWay>& list_, const std::string& prefix) {
    for (const OneBotWay& way : list_) {
      out << "\n[[" << prefix << wayKindName(way.kind) << "]]\n";
      switch (way.kind) {
        case WayKind::kWsReverse:
          if (!way.url.empty()) out << "url = " << quoted(way.url) << "\n";
          if (!way.apiUrl.empty()) out << "api_url = " << quoted(way.apiUrl) << "\n";
          if (!way.eventUrl.empty()) out << "event_url = " << quoted(way.eventUrl) << "\n";
          break;
        case WayKind::kWs:
        case WayKind::kHttp:
          out << "host = " << quoted(way.host) << "\nport = " << way.port << "\n";
          break;
        case WayKind::kHttpPost:
          out << "url = " << quoted(way.url) << "\nsecret = " << secret(way.secret)
              << "\ntimeout = " << way.timeoutSeconds << "\n";
          break;
      }
      out << "access_token = " << secret(way.accessToken) << "\n"
          << "message_format = " << format(way.messageFormat) << "\n";
      if (way.kind == WayKind::kHttp) continue;
      const EventFilter& f = way.filter;
      out << "\n[" << prefix << wayKindName(way.kind) << ".filter]\n"
          << "post_types = " << list(f.postTypes) << "\n"
          << "message_types = " << list(f.messageTypes) << "\n"
          << "group_ids = " << list(f.groupIds) << "\n"
          << "exclude_group_ids = " << list(f.excludeGroupIds) << "\n"
          << "user_ids = " << list(f.userIds) << "\n"
          << "exclude_user_ids = " << list(f.excludeUserIds) << "\n"
          << "include_self = " << (f.includeSelf ? "true" : "false") << "\n";
    }
  };
  out << "data_dir = " << quoted(s.dataDirectory) << "\n"
      << "access_token = " << secret(s.accessToken) << "\n";
  queues(s);
  out << "max_frame_bytes = " << s.maxFrameBytes << "\n";
  kept(s);
  out << "write_queue_bytes = " << s.writeQueueBytes << "\n"
      << "no_stdin = " << (s.noStdin ? "true" : "false") << "\n"
      << "log_level = \"" << logLevelName(s.logLevel) << "\"\n"
      << "log_file = " << quoted(s.logFile) << "\n\n"
      << "[opq]\n";
  if (!s.opqPort.empty()) {
    out << "port = " << s.opqPort << "\n";
  } else {
    out << "# port: none, each account names its opq_port\n";
  }
  if (!accounts) out << "qq = " << s.botQq << "\n";
  out << "web_address = " << quoted(s.webAddress) << "\n";
  if (!accounts) out << "sign_in_group = " << (s.signInGroup.empty() ? "0" : s.signInGroup) << "\n";
  out << "\n[event]\n"
      << "message_format = " << format(s.messageFormat) << "\n\n";
  rateLimit("rate_limit", s.rateLimit);
  out << "\n[metrics]\n"
      << "host = " << quoted(s.metricsHost) << "\n"
      << "port = " << s.metricsPort << (s.metricsPort == 0 ? "  # off" : "") << "\n";
  if (!accounts) {
    ways(config.ways, "");
    return out.str();
  }
  for (const BridgeSettings& account : config.accounts) {
    out << "\n[[account]]\n"
        << "qq = " << account.botQq << "\n"
        << "opq_port = " << account.opqPort << "\n"
        << "web_address = " << quoted(account.webAddress) << "\n"
        << "sign_in_group = " << (account.signInGroup.empty() ? "0" : account.signInGroup) << "\n"
        << "access_token = " << secret(account.accessToken) << "\n";
    queues(account);
    kept(account);
    out << "\n[account.event]\nmessage_format = " << format(account.messageFormat) << "\n\n";
    rateLimit("account.rate_limit", account.rateLimit);
    ways(account.ways, "account.");
  }
  return out.str();
}

}  // namespace bridge
