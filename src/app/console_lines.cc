#include "app/console_lines.h"

#include <string>

#include "core/bridge_settings.h"
#include "json/text_templates.h"

namespace bridge {

std::vector<std::string> oneBotBannerLines(std::string_view url) {
  // This file is UTF-8; its log texts are turned into local text once.
  static const std::string kConnected = utf8ToLocalEscaped("反向ws服务器连接成功,地址:");
  static const std::string kPlugin = utf8ToLocalEscaped("推荐免费好用良心的Tovali插件");
  static const std::string kHosting =
      utf8ToLocalEscaped("开发者吃土,可提供免流量免电脑服务器的托管服务,详询");
  static const std::string kSource =
      utf8ToLocalEscaped("如果您对上方信息感到不满可以用开源仓库里的未编译开源版本");
  return {kConnected + std::string(url),
          kPlugin,
          std::string(kPluginLink),
          kHosting,
          std::string(kHostingLink),
          kSource,
          std::string(kSourceLink)};
}

std::string keptEventsLine(const KeptFrameReport& report) {
  if (report.waiting == 0 && report.droppedForRoom == 0 && report.droppedForAge == 0) return {};
  std::string line = "[OneBot link] " + std::to_string(report.waiting) + " event" +
                     (report.waiting == 1 ? "" : "s") +
                     " kept while the application was away now go out, in order";
  if (report.droppedForRoom > 0) {
    line += "; " + std::to_string(report.droppedForRoom) +
            " older ones were dropped because the buffer was full (--event-buffer, "
            "--event-buffer-bytes)";
  }
  if (report.droppedForAge > 0) {
    line += "; " + std::to_string(report.droppedForAge) +
            " were dropped as too old to answer (--event-max-age)";
  }
  return line;
}

std::string stopEventsLine(uint64_t taken, uint64_t unhandled, size_t unwritten) {
  if (taken == 0 && unwritten == 0) return {};
  std::string line = "[bridge] stop: " + std::to_string(taken) + " event" +
                     (taken == 1 ? "" : "s") + " taken from OPQ in all; ";
  if (unhandled == 0 && unwritten == 0) {
    return line + "every one for the application was written to it";
  }
  if (unhandled > 0) {
    line += std::to_string(unhandled) + (unhandled == 1 ? " was" : " were") +
            " not handled in the stop's time";
    if (unwritten > 0) line += ", and ";
  }
  if (unwritten > 0) {
    line +=
        std::to_string(unwritten) +
        (unwritten == 1 ? " event for the application was" : " events for the application were") +
        " not written to it (it was away, or did not take them in the stop's time)";
  }
  return line;
}

}  // namespace bridge
