#include "onebot/meta_events.h"

#include <ctime>
#include <string>

#include "json/text_templates.h"

namespace bridge {

int32_t currentTimestamp() { return static_cast<int32_t>(std::time(nullptr)); }

std::string lifecycleConnectEvent(std::string_view botQq, int32_t time) {
  std::string event = "{`meta_event_type`: `lifecycle`,`post_type`: `meta_event`,`self_id`: ";
  event.append(botQq).append(",`sub_type`: `connect`,`time`: ").append(std::to_string(time));
  event.append("}");
  return quoteTemplate(event);
}

std::string heartbeatText(std::string_view botQq, int32_t time, bool online, bool good) {
  std::string text =
      "{`interval`:5000,`meta_event_type`:`heartbeat`,`post_type`:`meta_event`,`self_id`:";
  text += botQq;
  text += ",`status`:{`online`:";
  text += online ? "true" : "false";
  text += ",`good`:";
  text += good ? "true" : "false";
  text += "},`time`:";
  text += std::to_string(time);
  text += "}";
  return quoteTemplate(text);
}

}  // namespace bridge
