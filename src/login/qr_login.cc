#include "login/qr_login.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "core/bridge_settings.h"
#include "core/console_log.h"
#include "core/encoding.h"
#include "login/qr_image.h"
#include "opq/opq_api.h"

namespace bridge {
namespace {

// Source literals and file paths are UTF-8; the bridge's texts are code page 936.
std::string local(std::string_view utf8) { return utf16ToLocal(utf8ToUtf16(utf8)); }

std::string systemReason(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Writes every byte to a fresh file at path; the reason when it could not.
std::string writeNewFile(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return systemReason(errno);
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return systemReason(error);
    }
    written += static_cast<size_t>(n);
  }
  // A full disk may only show when the data is flushed at close.
  if (::close(fd) != 0) return systemReason(errno);
  return {};
}

enum class LoginVerdict { kLoggedIn, kNotLoggedIn };

// OPQ's word when it lists its accounts; otherwise the saved login file, as before OPQ had the
// call. Logs how the verdict came about when it was not OPQ's list that said "logged in".
LoginVerdict checkLogin(OpqClient& opq, const QrLoginSetup& setup, const LoginLogRoutine& log) {
  const OpqResult<OpqClusterInfo> cluster = opq.clusterInfo();
  if (cluster.ok() && cluster.value.listsAccounts) {
    const std::vector<std::string>& accounts = cluster.value.accounts;
    if (std::find(accounts.begin(), accounts.end(), setup.botQq) != accounts.end()) {
      return LoginVerdict::kLoggedIn;
    }
    std::string others;
    for (const std::string& account : accounts) others += (others.empty() ? "" : ", ") + account;
    log(LogLevel::kWarn, "OPQ has not logged in " + setup.botQq + " (logged in: " +
                             (others.empty() ? "none" : others) + "); a login QR code is fetched");
    return LoginVerdict::kNotLoggedIn;
  }

  const std::string marker = loginMarkerPath(setup.runDirectory, setup.botQq);
  std::error_code ignored;
  const bool saved = std::filesystem::exists(marker, ignored);
  const std::string why =
      cluster.ok() ? "its cluster info lists no accounts" : cluster.status.kindText();
  log(LogLevel::kWarn, "OPQ did not say which accounts it has logged in (" + why + "); " +
                           (saved ? "the saved login " : "no saved login ") + local(marker) +
                           (saved ? " is taken" : ", so a login QR code is fetched"));
  return saved ? LoginVerdict::kLoggedIn : LoginVerdict::kNotLoggedIn;
}

// Fetches the QR code, writes the image and says where it is, or why it is not there.
void offerQrCode(OpqClient& opq, const QrLoginSetup& setup, const LoginLogRoutine& log) {
  // A failed fetch gives no image; the black canvas is written and announced all the same.
  const std::string jpeg = composeQrJpeg(decodeQrImage(opq.loginQrImage().value));

  const std::string imagePath = qrImagePath(setup.runDirectory, setup.webAddress, setup.botQq);
  if (const std::string reason = writeWholeFile(imagePath, jpeg); !reason.empty()) {
    log(LogLevel::kWarn, "The login QR code could not be written to " + local(imagePath) + ": " +
                             local(reason) + "; OPQ shows it at " +
                             opqQrPageUrl(setup.opqPort, setup.botQq));
    return;
  }
  if (setup.webAddress == kDefaultWebAddress) {
    log(LogLevel::kWarn,
        local("请使用tim扫码登录bot,使用小号作为机器人,二维码位于:") + local(imagePath));
  } else {
    log(LogLevel::kWarn,
        local("请使用tim扫码登录bot,使用小号作为机器人,为了账号安全,禁止传播本地址("
              "整个网站地址都不允许分享、传播),传播自动失效,地址:http://") +
            setup.webAddress + "/" + setup.botQq + ".jpg");
  }
}

}  // namespace

std::string loginMarkerPath(const std::string& runDirectory, const std::string& botQq) {
  return runDirectory + "/UsersConf/" + botQq + ".conf";
}

std::string qrImagePath(const std::string& runDirectory, const std::string& webAddress,
                        const std::string& botQq) {
  if (webAddress == kDefaultWebAddress) return runDirectory + "/" + botQq + ".jpg";
  return runDirectory + "/R2OD2/网页/" + botQq + ".jpg";
}

std::string writeWholeFile(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  const fs::path folder = fs::path(path).parent_path();
  std::error_code error;
  if (!folder.empty()) {
    fs::create_directories(folder, error);
    if (error) return "its folder cannot be made (" + error.message() + ")";
  }
  // Written beside it and renamed over it, so a reader (the web server, a person opening the
  // image while a reconnection rewrites it) never sees half an image.
  const std::string partial = path + ".part";
  if (std::string reason = writeNewFile(partial, bytes); !reason.empty()) {
    ::unlink(partial.c_str());
    return reason;
  }
  if (::rename(partial.c_str(), path.c_str()) != 0) {
    const int renameError = errno;
    ::unlink(partial.c_str());
    return systemReason(renameError);
  }
  return {};
}

bool runQrLogin(OpqClient& opq, const QrLoginSetup& setup, const LoginLogRoutine& log) {
  log(LogLevel::kInfo, local("服务器连接成功,qq:") + setup.botQq);
  if (checkLogin(opq, setup, log) == LoginVerdict::kLoggedIn) {
    log(LogLevel::kInfo,
        setup.botQq +
            local("的主人，欢迎回来，你已登录，正在连接服务器，请稍等，无需重复登录，为了账号安全，"
                  "请不要外传本地址，否则服务器会有遭遇网络攻击的危险！"));
    return true;
  }
  offerQrCode(opq, setup, log);
  return false;
}

}  // namespace bridge
