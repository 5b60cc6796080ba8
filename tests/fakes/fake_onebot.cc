#include "fakes/fake_onebot.h"

namespace bridge::fakes {

FakeOneBot::FakeOneBot(std::string path, uint16_t port) : path_(path), peer_(path, port) {}

std::string FakeOneBot::url() const {
  return "ws://127.0.0.1:" + std::to_string(peer_.port()) + path_;
}

RecordedRequest FakeOneBot::upgradeRequest() const {
  std::vector<RecordedRequest> all = peer_.upgradeRequests();
  return all.empty() ? RecordedRequest{} : all.back();
}

std::optional<std::string> FakeOneBot::nextFrame(Milliseconds timeout) {
  std::optional<WsFrame> frame = peer_.nextFrame(timeout);
  if (!frame) return std::nullopt;
  return std::move(frame->data);
}

std::vector<std::string> FakeOneBot::frames() const {
  std::vector<std::string> texts;
  for (WsFrame& frame : peer_.frames()) texts.push_back(std::move(frame.data));
  return texts;
}

}  // namespace bridge::fakes
