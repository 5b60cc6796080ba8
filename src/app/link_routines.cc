#include "app/link_routines.h"

#include <memory>

#include "onebot/link_health.h"

namespace bridge {

LinkRoutines withHealthLog(WsClient& link, const std::string& name, std::string_view explainedUrl,
                           WsClient::EventRoutine connected, WsClient::EventRoutine connectFailed,
                           SayRoutine say) {
  // Only this link's delivery thread touches it.
  const bool explains = !explainedUrl.empty();
  auto health = std::make_shared<LinkHealth>(name, explains, std::string(explainedUrl));
  // A notice says what the link had to repair in what a peer sent.
  link.setNoticeRoutine([say, prefix = "[" + name + "] "](std::string_view note) {
    say(LogLevel::kWarn, prefix + std::string(note));
  });
  auto logIfAny = [say](const std::string& line, LogLevel level) {
    if (!line.empty()) say(level, line);
  };
  LinkRoutines routines;
  routines.connected = [health, connected, logIfAny] {
    logIfAny(health->connected(), LogLevel::kInfo);
    if (connected) connected();
  };
  routines.connectFailed = [health, &link, connectFailed, logIfAny] {
    logIfAny(health->failed(link.lastFailure(), false), LogLevel::kWarn);
    if (connectFailed) connectFailed();
  };
  routines.disconnected = [health, &link, logIfAny] {
    logIfAny(health->failed(link.lastFailure(), true), LogLevel::kWarn);
  };
  return routines;
}

}  // namespace bridge
