// OPQ's wire conventions that every part of the simulator shares: the reply envelope, how a
// request names its command, and the paths OPQ serves.
//
// Pure functions; any thread.
#ifndef BRIDGE_SIM_OPQ_WIRE_H_
#define BRIDGE_SIM_OPQ_WIRE_H_

#include <string>
#include <string_view>

#include "sim/peer_server.h"

namespace bridge::sim {

inline constexpr std::string_view kEventPath = "/ws";
inline constexpr std::string_view kCommandPath = "/v1/LuaApiCaller";
inline constexpr std::string_view kUploadPath = "/v1/upload";
inline constexpr std::string_view kQrCodePath = "/v1/login/getqrcode";
inline constexpr std::string_view kClusterInfoPath = "/v1/clusterinfo";

// The answer of a call that succeeded with nothing to say.
inline constexpr std::string_view kEmptySuccess =
    R"({"CgiBaseResponse":{"Ret":0,"ErrMsg":""},"ResponseData":{}})";

// Whether `path` is one of OPQ's own (its API or its event WebSocket), as opposed to the chat
// page's.
bool isOpqPath(std::string_view path);

// The "CgiCmd" text of a request body, found by a plain scan (a body that is not JSON still gets
// its command named); empty when it has none.
std::string cgiCmdOf(const RecordedRequest& request);
// The CgiCmd, or the path for a request without one (e.g. "/v1/login/getqrcode").
std::string commandKeyOf(const RecordedRequest& request);

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_OPQ_WIRE_H_
