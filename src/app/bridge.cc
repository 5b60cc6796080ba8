#include "app/bridge.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

#include "actions/send_message.h"
#include "app/console_lines.h"
#include "app/link_routines.h"
#include "core/console_log.h"
#include "core/encoding.h"
#include "core/threads.h"
#include "json/text_templates.h"
#include "login/qr_login.h"
#include "login/web_request.h"
#include "message/segments.h"
#include "onebot/meta_events.h"
#include "opq/libcurl_opq_client.h"
#include "store/bridge_store.h"

namespace bridge {
namespace {

// How long each link's closing handshake may take at the stop: both go at once, after the
// actions have had their 2 s.
constexpr std::chrono::milliseconds kCloseLimit{300};
constexpr std::chrono::seconds kActionsLimit{2};

// The bot's own messages are made into events only when some way takes them.
bool ownMessagesWanted(const std::vector<OneBotWay>& ways) {
  return std::any_of(ways.begin(), ways.end(),
                     [](const OneBotWay& way) { return way.filter.includeSelf; });
}

}  // namespace

Bridge::Bridge(NetworkLoop& loop, WsClient* sharedOpqLink)
    : loop_(loop),
      oneBotLink_(std::make_unique<WsClient>(loop)),
      opqLink_(sharedOpqLink == nullptr ? std::make_unique<WsClient>(loop) : nullptr),
      opq_(sharedOpqLink == nullptr ? opqLink_.get() : sharedOpqLink) {}

void Bridge::say(LogLevel level, std::string_view line) const {
  if (linePrefix_.empty()) return consoleLog(level, line);
  if (consoleShows(level)) consoleLog(level, linePrefix_ + std::string(line));
}

Bridge::~Bridge() {
  // The loop, the metrics' server and the links use the rest; they go first, OpqLink (whose
  // routines send on OneBotLink) before OneBotLink.
  if (supervision_) supervision_->stop();
  if (metricsServer_) metricsServer_->stop();
  opqLink_.reset();
  oneBotLink_.reset();
}

std::string Bridge::greeting() const {
  return bridgeEscapesToJson(lifecycleConnectEvent(settings_.botQq, currentTimestamp()));
}

void Bridge::replyOnOneBotLink(std::string_view localReply) {
  // Actions end before the links do (stop()).
  oneBotLink_->SendTextTo(bridgeEscapesToJson(localReply));
}

bool Bridge::start(BridgeSettings settings, std::string* problem) {
  settings_ = std::move(settings);
  started_ = true;
  if (settings_.namesAccount) linePrefix_ = "[" + settings_.botQq + "] ";
  const auto sayLine = [this](LogLevel level, std::string_view line) { say(level, line); };
  oneBotFormat_ = settings_.messageFormat;
  for (const OneBotWay& way : settings_.ways) {
    if (way.kind == WayKind::kWsReverse && !way.url.empty() && way.url == settings_.oneBotUrl) {
      oneBotFormat_ = way.messageFormat;
      break;
    }
  }
  // The store speaks only of what went wrong with its file and what it does about it.
  store_ = openMessageStore(
      settings_.storeDirectory.empty() ? settings_.dataDirectory : settings_.storeDirectory,
      [this](std::string_view line) { say(LogLevel::kWarn, utf8ToLocalEscaped(line)); });
  metrics_ = std::make_unique<BridgeMetrics>(registry_, metricsProbes());
  client_ = std::make_unique<LibcurlOpqClient>(LibcurlOpqClientOptions{
      .port = settings_.opqPort,
      .botQq = settings_.botQq,
      // The login has always fetched its QR code with the web request routine.
      .fetchLoginQr = [](std::string_view url) { return localToUtf8(WebRequest(url)); },
      // It logs only the calls that failed.
      .log = [this](std::string_view line) { say(LogLevel::kWarn, line); },
      .observe = [metrics = metrics_.get()](
                     std::string_view cgiCmd, std::chrono::steady_clock::duration elapsed,
                     const OpqStatus&) { metrics->opqCall(cgiCmd, elapsed); },
  });
  context_ = std::make_unique<ActionContext>(
      ActionContext{*client_, cache_, store_.get(), settings_.botQq});
  context_->messageFormat = settings_.messageFormat;
  context_->opqOnline = [this] {
    return opqLink().GetConnectStatus() == kLinkConnected && account_.online();
  };
  context_->namesAccount = settings_.namesAccount;
  context_->stats = &stats_;
  context_->metrics = metrics_.get();
  context_->account = &account_;
  intake_ = std::make_unique<EventIntake>(IntakeServices{
      .botQq = settings_.botQq,
      .messageFormat = settings_.messageFormat,
      .maxFrameBytes = settings_.maxFrameBytes,
      .forward =
          [this](std::string_view wire) { hub_.publishEvent(wire, settings_.messageFormat); },
      .forwardOwn = ownMessagesWanted(settings_.ways)
                        ? std::function<void(std::string_view)>([this](std::string_view wire) {
                            hub_.publishOwnMessage(wire, settings_.messageFormat);
                          })
                        : nullptr,
      .log =
          [this](ConsoleLine line) {
            if (!linePrefix_.empty()) line.prefix(linePrefix_);
            consoleLog(std::move(line));
          },
      .shows = consoleShows,
      .store = [this] { return store_.get(); },
      .members = &cache_,
      .opq = client_.get(),
      .account = &account_,
      .stats = &stats_,
  });
  dispatcher_ = std::make_unique<ActionDispatcher>(
      *context_, [this](std::string_view reply) { replyOnOneBotLink(reply); }, sayLine,
      static_cast<size_t>(settings_.actionWorkers),
      ActionQueueLimits{settings_.actionQueueTotal, settings_.actionQueuePerChat},
      settings_.rateLimit);

  SupervisionSeam seam;
  seam.botQq = settings_.botQq;
  seam.signInGroup = settings_.signInGroup;
  seam.today = localDateText;
  seam.timestamp = currentTimestamp;
  seam.random = randomBetween;
  seam.log = [this](std::string_view line) { say(line); };
  // Heartbeats go to every event-taking session that is connected, whatever carries it.
  seam.oneBotStatus = [this] { return hub_.anyEventTakerConnected() ? kLinkConnected : kLinkDown; };
  seam.opqStatus = [this] { return opqLink().GetConnectStatus(); };
  seam.accountOnline = [this] { return account_.online(); };
  seam.sendToOneBot = [this](std::string_view heartbeat) { hub_.publishHeartbeat(heartbeat); };
  // An OPQ call: on the action workers, in order with the actions on that group, never on the
  // network loop the supervision runs on.
  seam.sendSignIn = [this](std::string_view groupId) {
    const int64_t group = leadingDecimal(groupId);
    const bool queued = dispatcher_->runJob("group:" + std::to_string(group), [this, group] {
      static const std::string kSignIn = utf8ToLocalEscaped("签到");
      sendSegments(*context_, {kGroupTarget, group}, {textSegment(kSignIn)});
    });
    if (!queued) say(LogLevel::kWarn, "the daily sign-in was not sent: the actions are busy");
  };
  supervision_ = std::make_unique<Supervision>(std::move(seam), loop_);

  // Every routine is bound before the first Connect can raise an event.
  std::latch bound(1);
  std::thread binder([this, &bound] {
    threads::nameThisThread(threads::kLinkBinder);
    bindLinkEvents(bound);
  });
  bound.wait();
  binder.join();

  WsLimits limits;
  limits.maxMessageBytes = settings_.maxFrameBytes;
  limits.maxWriteQueueBytes = settings_.writeQueueBytes;
  oneBotLink_->setLimits(limits);
  // Events wait for an application that is away; nothing the bridge sends OPQ needs to.
  oneBotLink_->setKeptFrameLimits({settings_.eventBufferFrames, settings_.eventBufferBytes,
                                   std::chrono::seconds(settings_.eventMaxAgeSeconds)});
  if (opqLink_) {
    opqLink_->setLimits(limits);
    opqLink_->setKeptFrameLimits({0, 0, std::chrono::seconds(0)});
    // The intake never blocks on OPQ: on a quiet link an event goes through it on the read
    // thread, without waking another.
    opqLink_->setInlineDelivery(true);
  }
  oneBotLink_->setGreeting([this] { return greeting(); });
  HeaderMap headers;
  headers.CreateByDatas(
      {"User-Agent", "OPQ1.0", "X-Client-Role", "Universal", "X-Self-ID", settings_.botQq});
  if (!settings_.accessToken.empty()) {
    headers.add("Authorization", "Bearer " + settings_.accessToken);
  }
  oneBotLink_->SetRequestHeaders(headers);
  // The other ways: servers listen now, so a port in use ends the start before anything
  // connects.
  if (!startWays(problem)) return false;
  // Both links come back by themselves whenever they fail or drop.
  if (!settings_.oneBotUrl.empty()) oneBotLink_->keepConnected(settings_.oneBotUrl);
  if (opqLink_) opqLink_->keepConnected("ws://127.0.0.1:" + settings_.opqPort + "/ws");
  return true;
}

void Bridge::takeOpqEvent(JsonDocument event, std::string_view utf8) {
  intake_->handleParsedFrame(std::move(event), utf8);
}

void Bridge::opqConnected() {
  const bool loggedIn =
      runQrLogin(*client_,
                 {.runDirectory = runDirectory(),
                  .webAddress = settings_.webAddress,
                  .botQq = settings_.botQq,
                  .opqPort = settings_.opqPort},
                 [this](LogLevel level, std::string_view line) { say(level, line); });
  // Beside other accounts, one OPQ does not list is offline until its login comes
  // (ON_EVENT_LOGIN_SUCCESS): its heartbeats say so meanwhile. One it lists is online again.
  if (settings_.namesAccount) {
    if (loggedIn) {
      account_.loggedIn({});
    } else {
      account_.wentOffline();
    }
  }
  supervision_->start();
}

void Bridge::opqConnectFailed() { supervision_->start(); }

void Bridge::bindLinkEvents(std::latch& bound) {
  // The routines name their link itself: they may still run while it is being destroyed.
  WsClient& oneBotLink = *oneBotLink_;
  const SayRoutine sayLine = [this](LogLevel level, std::string_view line) { say(level, line); };
  const LinkRoutines oneBot = withHealthLog(
      oneBotLink, "OneBot link", settings_.oneBotUrl,
      [this, &oneBotLink] {
        for (const std::string& line : oneBotBannerLines(settings_.oneBotUrl)) say(line);
        if (const std::string kept = keptEventsLine(oneBotLink.lastKeptReport()); !kept.empty()) {
          say(kept);
        }
      },
      {}, sayLine);
  oneBotLink.Init(
      [this](int messageType, std::string_view payload) {
        if (messageType == kBinaryFrame) {
          dispatcher_->onBinaryFrame();
        } else if (messageType == kTextFrame) {
          dispatcher_->onWireFrame(payload, {}, oneBotFormat_);
        }
      },
      oneBot.connected, oneBot.connectFailed, oneBot.disconnected);
  // A shared OPQ link is bound by its owner.
  if (!opqLink_) {
    bound.count_down();
    return;
  }
  WsClient& opqLink = *opqLink_;
  // A failed first connection to OPQ starts the supervision loop too, so a bridge started
  // before OPQ sends its heartbeats.
  const LinkRoutines opq = withHealthLog(
      opqLink, "OPQ link", "", [this] { opqConnected(); }, [this] { opqConnectFailed(); }, sayLine);
  opqLink.Init(
      [this](int messageType, std::string_view payload) {
        // Any other kind of frame is ignored without a console line.
        if (messageType == kTextFrame) intake_->handleFrame(payload);
      },
      opq.connected, opq.connectFailed, opq.disconnected);
  // A flood arrives as batches of queued events: their frames go to each session in one write.
  opqLink.setBatchRoutines([this] { holdEventWakeUps(); }, [this] { releaseEventWakeUps(); });
  bound.count_down();
}

BridgeProbes Bridge::metricsProbes() {
  const std::filesystem::path storeFile =
      std::filesystem::path(settings_.storeDirectory.empty() ? settings_.dataDirectory
                                                             : settings_.storeDirectory) /
      "messages.db";
  // Each is read while the bridge runs: the metrics' server stops, and the actions end, before
  // the links and the store go.
  return BridgeProbes{
      .sessions = [this] { return hub_.report(); },
      .stats = &stats_,
      .opqLinkUp = [this] { return opqLink().GetConnectStatus() == kLinkConnected; },
      .accountOnline = [this] { return account_.online(); },
      .storeRows = [this] { return store_ != nullptr ? store_->sizeAtLastTick() : int64_t{-1}; },
      .storeFileBytes =
          [storeFile] {
            std::error_code error;
            const auto bytes = std::filesystem::file_size(storeFile, error);
            if (error) return int64_t{-1};
            std::filesystem::path wal = storeFile;
            wal += "-wal";
            const auto walBytes = std::filesystem::file_size(wal, error);
            return static_cast<int64_t>(bytes + (error ? 0 : walBytes));
          },
      .sendQueueLength =
          [this] {
            return dispatcher_ != nullptr ? static_cast<int64_t>(dispatcher_->queuedSends())
                                          : int64_t{-1};
          },
  };
}

bool Bridge::startWays(std::string* problem) {
  const BridgeSettings& settings = settings_;
  // OneBotLink carries the first Universal reverse WebSocket, as it always has.
  bool primaryTaken = false;
  EventFilter primaryFilter;
  size_t primaryIndex = 0;
  for (const OneBotWay& way : settings.ways) {
    if (way.kind != WayKind::kWsReverse) continue;
    if (!way.url.empty() && way.url == settings.oneBotUrl) {
      primaryFilter = way.filter;
      break;
    }
    ++primaryIndex;
  }
  if (!settings.oneBotUrl.empty()) {
    // OneBotLink was given the lifecycle greeting; a filter without meta events has none.
    if (!primaryFilter.takesMetaEvents()) oneBotLink_->setGreeting({});
    hub_.add(std::make_shared<WsClientSession>(
        *oneBotLink_, true, oneBotFormat_, std::move(primaryFilter),
        std::string(wayKindName(WayKind::kWsReverse)) + "[" + std::to_string(primaryIndex) + "]"));
  }
  WayServices services;
  services.log = [this](LogLevel level, std::string_view line) { say(level, line); };
  services.botQq = settings.botQq;
  services.lifecycle = [this] { return greeting(); };
  services.kept = {settings.eventBufferFrames, settings.eventBufferBytes,
                   std::chrono::seconds(settings.eventMaxAgeSeconds)};
  services.maxFrameBytes = settings.maxFrameBytes;
  services.writeQueueBytes = settings.writeQueueBytes;
  services.loop = &loop_;
  size_t index[4] = {0, 0, 0, 0};
  for (const OneBotWay& way : settings.ways) {
    const std::string name = std::string(wayKindName(way.kind)) + "[" +
                             std::to_string(index[static_cast<int>(way.kind)]++) + "]";
    std::string error;
    // Replies write messages in the way's own format.
    services.frames = [this, format = way.messageFormat](bool text, std::string_view utf8,
                                                         ReplySink sink) {
      // The dispatcher's replies hold the bridge's escapes; a way writes JSON escapes.
      ActionDispatcher::ReplySink local = [sink = std::move(sink)](std::string_view reply) {
        sink(bridgeEscapesToJson(reply));
      };
      if (text) {
        dispatcher_->onWireFrame(utf8, std::move(local), format);
      } else {
        dispatcher_->onBinaryFrame(std::move(local));
      }
    };
    switch (way.kind) {
      case WayKind::kWsReverse:
        if (!primaryTaken && !way.url.empty() && way.url == settings.oneBotUrl) {
          primaryTaken = true;
          break;
        }
        reverseWays_.push_back(std::make_unique<ReverseWsWay>(way, name, services, hub_));
        reverseWays_.back()->start();
        break;
      case WayKind::kWs: {
        auto server = std::make_shared<ForwardWsWay>(way, name, services);
        if (way.sharedServer) {
          hub_.add(server);
          sharedForwardWays_.push_back(std::move(server));
          break;
        }
        if (!server->start(&error)) {
          *problem = name + " cannot listen on " + way.host + ":" + std::to_string(way.port) +
                     ": " + error;
          return false;
        }
        hub_.add(server);
        forwardWays_.push_back(std::move(server));
        break;
      }
      case WayKind::kHttp: {
        if (way.sharedServer) {
          sharedHttpWays_.push_back(std::make_shared<HttpApiWay>(way, name, services));
          break;
        }
        auto server = std::make_unique<HttpApiWay>(way, name, services);
        if (!server->start(&error)) {
          *problem = name + " cannot listen on " + way.host + ":" + std::to_string(way.port) +
                     ": " + error;
          return false;
        }
        httpWays_.push_back(std::move(server));
        break;
      }
      case WayKind::kHttpPost: {
        auto poster = std::make_shared<HttpPostWay>(way, name, services);
        hub_.add(poster);
        postWays_.push_back(std::move(poster));
        break;
      }
    }
  }
  if (settings.metricsPort != 0) {
    const std::string address = settings.metricsHost + ":" + std::to_string(settings.metricsPort);
    metricsServer_ = std::make_unique<MetricsServer>(*metrics_, &loop_);
    std::string error;
    if (!metricsServer_->start(settings.metricsHost, static_cast<uint16_t>(settings.metricsPort),
                               &error)) {
      *problem = "metrics cannot listen on " + address + ": " + error;
      return false;
    }
    say("[metrics] listening on http://" + address + "/metrics and /healthz");
  }
  return true;
}

void Bridge::stopWays(std::chrono::milliseconds limit) {
  // Events already published get the moment to go out; then every way ends.
  for (auto& poster : postWays_) poster->stop(limit);
  for (auto& way : reverseWays_) way->close(limit);
  for (auto& server : forwardWays_) server->stop();
  for (auto& server : httpWays_) server->stop();
  if (metricsServer_) metricsServer_->stop();
}

bool Bridge::stop() {
  stopServing();
  return release();
}

void Bridge::stopServing() {
  using Clock = std::chrono::steady_clock;
  // The closes get at least kCloseLimit, and whatever the actions left of their 2 s on top.
  constexpr std::chrono::milliseconds kLinksClosedBy = kActionsLimit + kCloseLimit;
  constexpr std::chrono::milliseconds kEndMargin{50};
  const Clock::time_point stopBegan = Clock::now();
  const auto left = [](Clock::time_point until) {
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return rest.count() > 0 ? rest : std::chrono::milliseconds(0);
  };
  // The loop uses both links; it must be gone before they are.
  if (supervision_) supervision_->stop();
  // Nothing already taken from OPQ is lost: OPQ is read no more, what was read runs through the
  // intake and its workers, and the OneBot link writes all of it before its close frame. Actions
  // run on meanwhile, so the draining shares their 2 s.
  const Clock::time_point actionsBy = stopBegan + kActionsLimit;
  // A shared link's owner has stopped reading it and waited for its deliveries already.
  if (opqLink_) {
    opqLink_->stopReading();
    opqLink_->waitForDelivery(actionsBy);
  }
  // Only a bridge that has read OPQ has an intake with work in it.
  if (intake_ && stats_.opqEvents.load() > 0) intake_->waitUntilIdle(left(actionsBy));
  // Running actions get what is left of their 2 s; a stuck OPQ call does not hold the exit.
  bool actionsEnded = true;
  if (dispatcher_) {
    actionsEnded = dispatcher_->stop(left(actionsBy));
    if (!actionsEnded) {
      say(LogLevel::kWarn, "actions still running at shutdown were abandoned");
    }
  }
  // Both closing handshakes at once, each bounded, so a peer that never answers costs no more.
  // The OneBot link writes its queue and the events it keeps before its close frame.
  const std::chrono::milliseconds closeRest = left(stopBegan + kLinksClosedBy);
  const std::chrono::milliseconds closeLimit = closeRest > kCloseLimit ? closeRest : kCloseLimit;
  stopWays(closeLimit);
  oneBotLink_->close(closeLimit);
  if (opqLink_) opqLink_->close(closeLimit);
  oneBotLink_->waitUntilEnded(Clock::now() + closeLimit + kEndMargin);
  if (started_) {
    const uint64_t taken =
        opqLink_ ? opqLink_->messagesTaken() : static_cast<uint64_t>(stats_.opqEvents.load());
    const uint64_t unhandled = opqLink_ ? taken - opqLink_->messagesHandled() : 0;
    const std::string line = stopEventsLine(taken, unhandled, oneBotLink_->keptFrameCount());
    if (!line.empty()) say(line);
  }
  actionsEnded_ = actionsEnded;
}

bool Bridge::release() {
  const bool actionsEnded = actionsEnded_;
  // The ways and the links end their connections and wait for their routines, which may use
  // the intake, the store, the cache and the client; then those go.
  for (auto& poster : postWays_) hub_.remove(poster.get());
  for (auto& server : forwardWays_) hub_.remove(server.get());
  for (auto& server : sharedForwardWays_) hub_.remove(server.get());
  postWays_.clear();
  forwardWays_.clear();
  httpWays_.clear();
  sharedForwardWays_.clear();
  sharedHttpWays_.clear();
  reverseWays_.clear();
  if (!actionsEnded) {
    // Abandoned actions may still reply on OneBotLink and use the store: what they reach stays,
    // the store only closes (its last rows committed, its next id written exactly).
    if (store_) store_->close();
    return false;
  }
  opqLink_.reset();
  oneBotLink_.reset();
  intake_.reset();
  store_.reset();
  dispatcher_.reset();
  context_.reset();
  client_.reset();
  return actionsEnded;
}

}  // namespace bridge
