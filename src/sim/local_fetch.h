// Fetches an http:// URL of this machine (127.0.0.1, localhost, [::1]) for an upload's FileUrl.
// The simulator never reaches beyond the machine it runs on.
//
// Blocks the calling thread for at most the time-out; any thread.
#ifndef BRIDGE_SIM_LOCAL_FETCH_H_
#define BRIDGE_SIM_LOCAL_FETCH_H_

#include <chrono>
#include <optional>
#include <string>

namespace bridge::sim {

// The body of a 200 answer to GET url; nullopt for another status, a URL that is not a plain
// http URL of this machine, a failure or a time-out.
std::optional<std::string> fetchLocalUrl(
    const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_LOCAL_FETCH_H_
