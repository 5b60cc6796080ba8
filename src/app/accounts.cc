#include "app/accounts.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <utility>

#include "app/link_routines.h"
#include "core/console_log.h"
#include "json/document.h"
#include "json/text_templates.h"

namespace bridge {
namespace {

constexpr std::chrono::seconds kDeliveryLimit{2};
constexpr std::chrono::milliseconds kCloseLimit{300};
// The most frames a backlog holds back to group them by account: some 25 for each of ten
// accounts, a few milliseconds of work, held only while more wait behind them anyway.
constexpr size_t kMostHeld = 256;

bool isServer(const OneBotWay& way) {
  return way.kind == WayKind::kWs || way.kind == WayKind::kHttp;
}

}  // namespace

AccountBridges::~AccountBridges() {
  stopping_ = true;
  // Each link ends its connection and waits for a routine under way before the bridges go.
  links_.clear();
}

bool AccountBridges::start(std::vector<BridgeSettings> accounts, std::string* problem) {
  if (accounts.size() == 1) {
    bridges_.push_back(std::make_unique<Bridge>(loop_));
    return bridges_.back()->start(std::move(accounts.front()), problem);
  }
  // An address several accounts list is one server, made here (the configuration has made
  // sure one account lists an address once).
  std::map<std::pair<std::string, int>, int> listed;
  for (const BridgeSettings& account : accounts) {
    for (const OneBotWay& way : account.ways) {
      if (isServer(way)) ++listed[{way.host, way.port}];
    }
  }
  for (BridgeSettings& account : accounts) {
    for (OneBotWay& way : account.ways) {
      if (isServer(way)) way.sharedServer = listed[{way.host, way.port}] > 1;
    }
  }
  // The process's one metrics server, with every account's metrics.
  const std::string metricsHost = accounts.front().metricsHost;
  const int metricsPort = accounts.front().metricsPort;
  const size_t maxFrameBytes = accounts.front().maxFrameBytes;
  const size_t writeQueueBytes = accounts.front().writeQueueBytes;
  for (BridgeSettings& account : accounts) account.metricsPort = 0;

  std::map<std::string, OpqLink*> linkOf;
  for (const BridgeSettings& account : accounts) {
    OpqLink*& link = linkOf[account.opqPort];
    if (link == nullptr) {
      links_.push_back(std::make_unique<OpqLink>());
      link = links_.back().get();
      link->port = account.opqPort;
      link->link = std::make_unique<WsClient>(loop_);
    }
    bridges_.push_back(std::make_unique<Bridge>(loop_, link->link.get()));
    link->accounts[account.botQq] = bridges_.back().get();
    link->order.push_back(bridges_.back().get());
  }
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (!bridges_[i]->start(std::move(accounts[i]), problem)) return false;
  }

  NetServerLimits limits;
  limits.maxBodyBytes = maxFrameBytes;
  limits.maxWriteQueueBytes = writeQueueBytes;
  const SayRoutine say = [](LogLevel level, std::string_view line) { consoleLog(level, line); };
  std::map<std::pair<std::string, int>, SharedServer*> serverAt;
  auto serverFor = [&](const OneBotWay& way) -> SharedServer& {
    SharedServer*& server = serverAt[{way.host, way.port}];
    if (server == nullptr) {
      servers_.push_back(
          std::make_unique<SharedServer>(way.kind, way.host, way.port, limits, say, loop_));
      server = servers_.back().get();
    }
    return *server;
  };
  for (const auto& account : bridges_) {
    for (const auto& way : account->sharedForwardWays()) {
      serverFor(way->way()).addForward(account->botQq(), way);
    }
    for (const auto& way : account->sharedHttpWays()) {
      serverFor(way->way()).addHttp(account->botQq(), way);
    }
  }
  for (const auto& server : servers_) {
    std::string error;
    if (!server->start(&error)) {
      for (const auto& [address, shared] : serverAt) {
        if (shared != server.get()) continue;
        *problem = "the server shared by several accounts cannot listen on " + address.first + ":" +
                   std::to_string(address.second) + ": " + error;
      }
      return false;
    }
  }
  if (metricsPort != 0) {
    const std::string address = metricsHost + ":" + std::to_string(metricsPort);
    metricsServer_ = std::make_unique<MetricsServer>(metricsSource(), &loop_);
    std::string error;
    if (!metricsServer_->start(metricsHost, static_cast<uint16_t>(metricsPort), &error)) {
      *problem = "metrics cannot listen on " + address + ": " + error;
      return false;
    }
    consoleLog("[metrics] listening on http://" + address + "/metrics and /healthz");
  }

  WsLimits wsLimits;
  wsLimits.maxMessageBytes = maxFrameBytes;
  wsLimits.maxWriteQueueBytes = writeQueueBytes;
  for (const auto& opq : links_) {
    OpqLink* link = opq.get();
    std::string names;
    for (Bridge* account : link->order) {
      names += (names.empty() ? "" : ", ") + account->botQq();
    }
    consoleLog("[accounts] OPQ on port " + link->port + " carries " + names);
    const std::vector<Bridge*> order = link->order;
    const LinkRoutines routines = withHealthLog(
        *link->link, "OPQ link " + link->port, "",
        [this, order] {
          for (Bridge* account : order) {
            if (!stopping_) account->opqConnected();
          }
        },
        [this, order] {
          for (Bridge* account : order) {
            if (!stopping_) account->opqConnectFailed();
          }
        },
        say);
    link->link->setLimits(wsLimits);
    link->link->setKeptFrameLimits({0, 0, std::chrono::seconds(0)});
    // As an account's own link: the routing never blocks, so it runs on the read thread.
    link->link->setInlineDelivery(true);
    link->link->Init(
        [this, link](int messageType, std::string_view payload) {
          route(*link, messageType == kTextFrame, payload);
        },
        routines.connected, routines.connectFailed, routines.disconnected);
    // Frames held back by route() reach their accounts within the run, and its end wakes every
    // account's sessions once.
    link->link->setBatchRoutines(
        [order] {
          for (Bridge* account : order) account->holdEventWakeUps();
        },
        [link, order] {
          flush(*link);
          for (Bridge* account : order) account->releaseEventWakeUps();
        });
    link->link->keepConnected("ws://127.0.0.1:" + link->port + "/ws");
  }
  return true;
}

void AccountBridges::route(OpqLink& link, bool text, std::string_view utf8) {
  ++link.routed;
  if (stopping_) return;
  // Any other kind of frame is ignored without a console line, as an account's own link does.
  if (text) hold(link, utf8);
  // The link counts a message as taken once it is queued for this routine: one it took beyond
  // those given here so far waits behind this one. (Its count of handled messages moves by
  // whole batches.)
  const bool behind = link.link->messagesTaken() > link.routed;
  if (behind && link.held.size() < kMostHeld) return;
  flush(link);
}

void AccountBridges::hold(OpqLink& link, std::string_view utf8) {
  // Parsed once here; the account's intake goes on from the document.
  JsonDocument event;
  event.parseUtf8(utf8, kPeerJson);
  auto account = link.accounts.find(event.getText("CurrentQQ"));
  // A login may name its account in the event alone.
  if (account == link.accounts.end() &&
      event.getText("CurrentPacket.EventName") == "ON_EVENT_LOGIN_SUCCESS") {
    account = link.accounts.find(event.getText("CurrentPacket.EventData.Uin"));
  }
  if (account != link.accounts.end()) {
    link.held.push_back({account->second, std::move(event), std::string(utf8)});
  } else if (consoleShows(LogLevel::kDebug)) {
    consoleLog(LogLevel::kDebug,
               "[OPQ link " + link.port +
                   "] an event for no configured account, dropped: " + utf8JsonToLocal(utf8));
  }
}

void AccountBridges::flush(OpqLink& link) {
  if (link.held.empty()) return;
  size_t largest = 0;
  for (Bridge* account : link.order) {
    for (HeldFrame& frame : link.held) {
      if (frame.account != account) continue;
      largest = std::max(largest, frame.utf8.size());
      account->takeOpqEvent(std::move(frame.event), frame.utf8);
      std::string().swap(frame.utf8);
    }
  }
  link.held.clear();
  giveBackMemoryAfterEvent(largest);
}

MetricsSource AccountBridges::metricsSource() const {
  MetricsSource source;
  source.collect = [this] {
    std::vector<MetricFamily> families;
    std::map<std::string, size_t> at;
    for (const auto& account : bridges_) {
      for (MetricFamily& family : account->metrics().collect()) {
        auto [found, fresh] = at.emplace(family.name, families.size());
        if (fresh) {
          families.push_back(MetricFamily{family.name, family.help, family.type, {}});
        }
        for (MetricSample& sample : family.samples) {
          sample.labels.insert(sample.labels.begin(), {"account", account->botQq()});
          families[found->second].samples.push_back(std::move(sample));
        }
      }
    }
    return families;
  };
  source.health = [this] {
    bool healthy = true;
    std::string body = "{";
    for (const auto& account : bridges_) {
      const BridgeHealth state = account->metrics().health();
      healthy = healthy && state.healthy();
      if (body.size() > 1) body += ",";
      body += "\"" + account->botQq() + "\":" + state.json();
    }
    return std::make_pair(healthy, body + "}");
  };
  return source;
}

bool AccountBridges::stop() {
  using Clock = std::chrono::steady_clock;
  if (links_.empty()) {
    bool ended = true;
    for (const auto& account : bridges_) ended = account->stop() && ended;
    return ended;
  }
  // Nothing a link took is lost: it is read no more and what it read reaches the intakes.
  for (const auto& link : links_) link->link->stopReading();
  const Clock::time_point deliveredBy = Clock::now() + kDeliveryLimit;
  for (const auto& link : links_) link->link->waitForDelivery(deliveredBy);
  stopping_ = true;
  // The last frame's routine handed on what was held; this is for one that could not tell.
  for (const auto& link : links_) flush(*link);
  // Every account at once: each has the same 2 s for its actions, not a share of them.
  std::vector<std::thread> stoppers;
  for (const auto& account : bridges_) {
    stoppers.emplace_back([bridge = account.get()] { bridge->stopServing(); });
  }
  for (std::thread& stopper : stoppers) stopper.join();
  // The shared servers and the metrics' read the bridges: they end before the bridges let go.
  if (metricsServer_) metricsServer_->stop();
  for (const auto& server : servers_) server->stop();
  for (const auto& link : links_) link->link->close(kCloseLimit);
  const Clock::time_point endedBy = Clock::now() + kCloseLimit;
  for (const auto& link : links_) link->link->waitUntilEnded(endedBy);
  bool ended = true;
  for (const auto& account : bridges_) ended = account->release() && ended;
  if (ended) servers_.clear();
  return ended;
}

}  // namespace bridge
