// The QR-code login: OpqLink's connected routine.
//
// Each time OpqLink connects, onOpqConnected reports it, looks for the account's saved login
// (UsersConf/<botQq>.conf in the run directory) and, when there is none, fetches a login QR code
// from OPQ, writes it as a JPEG the user can open and says where it is. Its last step starts the
// supervision loop (which keeps running when it already runs).
//
// Threads: runs on OpqLink's delivery thread and blocks it for the QR request (up to its 30-second
// time-outs) and the image work; reads only the settings, which are fixed by then.
#ifndef BRIDGE_LOGIN_QR_LOGIN_H_
#define BRIDGE_LOGIN_QR_LOGIN_H_

#include <string>

#include "opq/opq_client.h"

namespace bridge {

// OpqLink's connected routine; the QR code is fetched through `opq` (whose login QR call the
// process makes with WebRequest).
void onOpqConnected(OpqClient& opq);

// Where the login marker of botQq is looked for: runDirectory + "/UsersConf/" + botQq + ".conf".
std::string loginMarkerPath(const std::string& runDirectory, const std::string& botQq);

// Where the QR image goes: beside the program for the default web address "127.0.0.1:52000",
// else in the web folder "R2OD2/网页/" of the run directory, which the web server at that address
// is expected to publish. The path is UTF-8.
std::string qrImagePath(const std::string& runDirectory, const std::string& webAddress,
                        const std::string& botQq);

}  // namespace bridge

#endif  // BRIDGE_LOGIN_QR_LOGIN_H_
