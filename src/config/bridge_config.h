// The configuration file: TOML, read once at start-up into the bridge's settings and the ways its
// OneBot applications connect. The names are the OneBot v11 standard's configuration names
// where it has them, and the command line's option names with '_' for '-' otherwise:
//
//   [opq]        port, qq, web_address, sign_in_group
//   (top level)  data_dir, access_token, access_token_file, action_workers, action_queue,
//                chat_queue, max_frame_bytes, event_buffer, event_buffer_bytes, event_max_age,
//                write_queue_bytes, no_stdin, log_level ("debug", "info" or "warn"), log_file
//                (absent or "": none)
//   [event]      message_format ("string" or "array"), the default of every way
//   [rate_limit] enabled (false), frequency (sends a second, 1; may be fractional), bucket
//                (the burst, 5), queue (sends waiting at most, 1000): the pace of the sends
//   [metrics]    host (default "127.0.0.1"), port (default 0: off): GET /metrics, /healthz
//   [[ws_reverse]] url, or api_url and event_url; access_token, message_format (the clients
//                reconnect by the bridge's own back-off: at once, then 0.5 s up to 5 s)
//   [[ws]], [[http]]  host (default "127.0.0.1"), port (default 6700, 5700), access_token,
//                message_format
//   [[http_post]] url, secret, timeout (s, default 5), access_token, message_format
//   [[account]]  qq, opq_port (default [opq] port), web_address, sign_in_group, access_token,
//                action_workers, action_queue, chat_queue, event_buffer, event_buffer_bytes,
//                event_max_age, [account.event], [account.filter], [account.rate_limit] and
//                the account's ways ([[account.ws_reverse]], ...): several accounts in one
//                bridge, each starting from the top level's keys. Beside them [opq] holds no qq;
//                the top-level ways belong to the account when there is one and are refused
//                when there are several; an account listed twice is refused. A [[ws]] or
//                [[http]] address several accounts list is one server shared by them.
//   [filter]     post_types, message_types, group_ids, exclude_group_ids, user_ids,
//                exclude_user_ids (arrays), include_self (default false): the events a way's
//                sessions take (core/onebot_ways.h, EventFilter), the default of every way that
//                takes events; a way's own [KIND.filter] replaces the keys it sets. [[http]]
//                sends no events and takes no filter
//
// A way's token defaults to the top-level one, which defaults to the environment's
// OPQBRIDGE_ACCESS_TOKEN; access_token = "" leaves a way without one. Every problem is reported,
// each as one line that names the file, the line and column and the key; one problem makes the
// whole file unusable.
//
// Threads: pure functions (the file reader reads the file and the token file); any thread.
#ifndef BRIDGE_CONFIG_BRIDGE_CONFIG_H_
#define BRIDGE_CONFIG_BRIDGE_CONFIG_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/bridge_settings.h"
#include "core/onebot_ways.h"

namespace bridge {

struct BridgeConfig {
  BridgeSettings settings;
  std::vector<OneBotWay> ways;
  // The [[account]] tables, each account's settings whole (its ways in `ways`); empty: the one
  // account of [opq] qq, whose settings are `settings` and `ways`.
  std::vector<BridgeSettings> accounts;
};

// Reads the TOML `text` over `*config` (which holds the defaults): every key the text sets
// replaces its value, every way it lists is appended. `fileName` names the text in the problem
// lines; `environmentToken` is OPQBRIDGE_ACCESS_TOKEN's value (empty when unset). Returns false
// with one line per problem added to `*problems`; `*config` is then partly written and must not
// be used.
bool readConfigText(std::string_view text, std::string_view fileName,
                    std::string_view environmentToken, BridgeConfig* config,
                    std::vector<std::string>* problems);

// Reads the file at `path` as readConfigText does; a file that cannot be read is one problem.
bool readConfigFile(const std::string& path, std::string_view environmentToken,
                    BridgeConfig* config, std::vector<std::string>* problems);

// The configuration in effect as TOML text, every key written out, tokens and secrets shown as
// "***" (for --check).
std::string describeConfig(const BridgeConfig& config);

// True when `token` can go into an Authorization header: RFC 6750's b64token, one or more of
// ALPHA / DIGIT / "-" / "." / "_" / "~" / "+" / "/", then any number of "=".
bool isUsableAccessToken(std::string_view token);

}  // namespace bridge

#endif  // BRIDGE_CONFIG_BRIDGE_CONFIG_H_
