// The QR-code login: run each time OpqLink connects.
//
// Each time OpqLink connects, runQrLogin reports it and decides whether the account is
// logged in: OPQ is asked first (its cluster info lists the accounts it has logged in); only an
// OPQ that cannot tell (an old one without the call, or one that does not answer it) leaves the
// decision to the saved login file UsersConf/<botQq>.conf in the run directory. An account that
// is not logged in gets a login QR code from OPQ, written as a JPEG the user can open; the
// location is printed only once the file is really there, and a failed write names the path, the
// reason and OPQ's own QR page instead.
//
// Threads: runs on OpqLink's delivery thread and blocks it for the two OPQ requests (up to their
// time-outs) and the image work; reads only the settings, which are fixed by then.
#ifndef BRIDGE_LOGIN_QR_LOGIN_H_
#define BRIDGE_LOGIN_QR_LOGIN_H_

#include <functional>
#include <string>
#include <string_view>

#include "core/enums.h"
#include "opq/opq_client.h"

namespace bridge {

// What the login works with; paths are UTF-8.
struct QrLoginSetup {
  std::string runDirectory;  // where the program lies: the login file and the QR image
  std::string webAddress;    // kDefaultWebAddress: the image goes beside the program
  std::string botQq;
  std::string opqPort;  // for the address of OPQ's own QR page in a failure line
};

// One console line (local text) and its level: info for the connection and the welcome back,
// warn for what the operator has to act on (no login, the QR code to scan, an image not written).
using LoginLogRoutine = std::function<void(LogLevel level, std::string_view line)>;

// The login check and, when the account is not logged in, the QR code: every line goes to `log`.
// Returns true when the account was found logged in.
bool runQrLogin(OpqClient& opq, const QrLoginSetup& setup, const LoginLogRoutine& log);

// Where the login marker of botQq is looked for: runDirectory + "/UsersConf/" + botQq + ".conf".
std::string loginMarkerPath(const std::string& runDirectory, const std::string& botQq);

// Where the QR image goes: beside the program for the default web address "127.0.0.1:52000",
// else in the web folder "R2OD2/网页/" of the run directory, which the web server at that address
// is expected to publish. The path is UTF-8.
std::string qrImagePath(const std::string& runDirectory, const std::string& webAddress,
                        const std::string& botQq);

// Writes `bytes` as the whole file at `path` (created or replaced), its folder made when missing.
// Returns the empty text when every byte reached the file, else the reason it did not (the
// system's words, UTF-8); a failed write leaves no file behind at `path`.
std::string writeWholeFile(const std::string& path, std::string_view bytes);

}  // namespace bridge

#endif  // BRIDGE_LOGIN_QR_LOGIN_H_
