// OPQ's HTTP API answered from the world: one row per CgiCmd (kOpqCommands), each handler taking
// the CgiRequest and giving OPQ's reply envelope, changing the world and naming the events OPQ
// pushes because of it (the echo of a sent message, a member leaving after a kick, ...).
//
// Pure functions of the world and their arguments; the caller holds the world's lock. The one
// input that needs I/O, an upload's bytes, is read by the caller beforehand (readUploadSource).
#ifndef BRIDGE_SIM_OPQ_COMMANDS_H_
#define BRIDGE_SIM_OPQ_COMMANDS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/world.h"

namespace bridge::sim {

// Ret values of refusals: OPQ's own codes are not published; any non-zero Ret is a failure.
inline constexpr int kRetUnknownCommand = -1;
inline constexpr int kRetBadRequest = -2;
inline constexpr int kRetRefused = 1;

struct UploadSource {
  std::optional<std::string> bytes;  // nullopt: not read (a URL off this machine)
  std::string url;                   // FileUrl, when given
  std::string error;                 // why the source could not be read; empty when it could
};

struct CommandContext {
  World& world;
  int64_t now = 0;           // Unix seconds
  std::string fileBase;      // "http://127.0.0.1:PORT", for image URLs in events
  UploadSource upload;       // PicUp.DataUp only
  std::vector<Json> events;  // out: event frames to push to every event client
  bool changed = false;      // out: the world changed (save it)
};

using CommandHandler = Json (*)(CommandContext& context, const Json& request);

struct CommandRow {
  std::string_view cgiCmd;
  CommandHandler handler;
};

extern const std::vector<CommandRow> kOpqCommands;

// The reply envelope: {"CgiBaseResponse":{"Ret":ret,"ErrMsg":message},"ResponseData":data}.
Json opqReply(Json data);
Json opqFailure(int ret, std::string_view message);

// Answers one command: the row's handler, or Ret kRetUnknownCommand naming an unknown CgiCmd.
Json runOpqCommand(CommandContext& context, std::string_view cgiCmd, const Json& request);

// Reads what an upload names: Base64Buf decoded, FilePath read from disk, FileUrl fetched with
// fetchUrl when it points at this machine (127.0.0.1, localhost, [::1]); a URL elsewhere is
// accepted and recorded without its bytes.
UploadSource readUploadSource(
    const Json& request,
    const std::function<std::optional<std::string>(const std::string&)>& fetchUrl);

// True when url's host is this machine.
bool isLocalUrl(std::string_view url);

// The login QR answer of /v1/login/getqrcode (the account is always logged in, the code says
// so): JSON for json=1, else the HTML page OPQ serves.
std::string qrCodeReply(bool json);
// /v1/clusterinfo: the one account and this simulator.
Json clusterInfoReply(const World& world, int64_t startTime, int64_t now);

inline constexpr std::string_view kLoginQrPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAIQAAACEAQMAAABrihHkAAAABlBMVEUAAAD///+l2Z/dAAAAAnRSTlP//"
    "8i138cAAAAJcEhZcwAACxIAAAsSAdLdfvwAAAEGSURBVEiJxZZRDsMwCEO5ge9/"
    "S27AbOiybn9xKq1TpexNQmAMWdTvE38mEYGIRKGPNkEVkHyrjz4JAX4SOh6RyoByPCUQKZyRGhhfte8TyX09t17sk8sP1A"
    "s3b+"
    "wTaUUj0A4jm0syqFXxnPLVAWlf8lXF4RO2TtIrMpMsm9CUCtiDUl2pS1KqpYQ7IbJAJuuU8uUTfisVC4ybbCJzKyYTzXGC"
    "RzQislPOLy6Z/rN/rHay9Egnycxk0cnQI/"
    "G2k2b4mjiH9LSyh9q1Adik18dqok9ms7U9e2psos2vNaDRPSQ1myTxuQssonoZuCIPSN+MDLk2rUf6ptboy53rBtknT/"
    "3feIa8ABozzcV8UsH+AAAAAElFTkSuQmCC";

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_OPQ_COMMANDS_H_
