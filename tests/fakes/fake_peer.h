// FakePeer: the server core shared by FakeOneBot and FakeOpq, which is the simulated OPQ's own
// server (sim/peer_server.h): one TCP port on 127.0.0.1 that takes WebSocket upgrades (at one
// path, or any path) and plain HTTP requests, and records what arrives.
#ifndef BRIDGE_TESTS_FAKES_FAKE_PEER_H_
#define BRIDGE_TESTS_FAKES_FAKE_PEER_H_

#include "sim/peer_server.h"

namespace bridge::fakes {

using namespace std::chrono_literals;
using sim::HttpHandler;
using sim::Milliseconds;
using sim::RecordedRequest;
using sim::unusedPort;
using sim::WsFrame;
using FakeHttpResponse = sim::HttpReply;
using FakePeer = sim::PeerServer;

}  // namespace bridge::fakes

#endif  // BRIDGE_TESTS_FAKES_FAKE_PEER_H_
