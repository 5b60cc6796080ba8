#include "fakes/fake_opq.h"

namespace bridge::fakes {

namespace {

sim::SimulatorOptions recorded(sim::SimulatorOptions options) {
  options.recordRequests = true;
  return options;
}

sim::SimulatorOptions onPort(uint16_t port) {
  sim::SimulatorOptions options;
  options.port = port;
  return options;
}

}  // namespace

FakeOpq::FakeOpq(uint16_t port) : simulator_(recorded(onPort(port))), peer_(simulator_.server()) {}

FakeOpq::FakeOpq(sim::SimulatorOptions options)
    : simulator_(recorded(std::move(options))), peer_(simulator_.server()) {}

RecordedRequest FakeOpq::upgradeRequest() const {
  std::vector<RecordedRequest> all = peer_.upgradeRequests();
  return all.empty() ? RecordedRequest{} : all.back();
}

void FakeOpq::setHandler(HttpHandler handler) { simulator_.setHandler(std::move(handler)); }

void FakeOpq::setReply(std::string_view cgiCmdOrPath, std::string body) {
  simulator_.setCannedReply(cgiCmdOrPath, std::move(body));
}

std::vector<RecordedRequest> FakeOpq::requestsFor(std::string_view cgiCmdOrPath) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : peer_.httpRequests()) {
    if (keyOf(request) == cgiCmdOrPath) matching.push_back(std::move(request));
  }
  return matching;
}

std::optional<RecordedRequest> FakeOpq::waitForRequest(std::string_view cgiCmdOrPath,
                                                       Milliseconds timeout) {
  return peer_.waitForHttpRequest(
      [&](const RecordedRequest& request) { return keyOf(request) == cgiCmdOrPath; }, timeout);
}

std::string FakeOpq::cgiCmdOf(const RecordedRequest& request) { return sim::cgiCmdOf(request); }

std::string FakeOpq::keyOf(const RecordedRequest& request) { return sim::commandKeyOf(request); }

}  // namespace bridge::fakes
