#include "login/qr_login.h"

#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include "core/bridge_settings.h"
#include "core/console_log.h"
#include "core/encoding.h"
#include "links/supervision.h"
#include "login/qr_image.h"

namespace bridge {
namespace {

// Source literals and file paths are UTF-8; the bridge's texts are code page 936.
std::string local(std::string_view utf8) { return utf16ToLocal(utf8ToUtf16(utf8)); }

// Failures are not reported: the location message goes out all the same.
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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

void onOpqConnected(OpqClient& opq) {
  const BridgeSettings& settings = bridgeSettings();
  consoleLog(local("服务器连接成功,qq:") + settings.botQq);

  const std::string runDir = runDirectory();
  std::error_code ignored;
  if (std::filesystem::exists(loginMarkerPath(runDir, settings.botQq), ignored)) {
    consoleLog(
        settings.botQq +
        local("的主人，欢迎回来，你已登录，正在连接服务器，请稍等，无需重复登录，为了账号安全，"
              "请不要外传本地址，否则服务器会有遭遇网络攻击的危险！"));
  } else {
    // A failed fetch gives no image; the location message goes out all the same.
    const std::string jpeg = composeQrJpeg(decodeQrImage(opq.loginQrImage().value));

    const std::string imagePath = qrImagePath(runDir, settings.webAddress, settings.botQq);
    if (settings.webAddress == kDefaultWebAddress) {
      writeFile(imagePath, jpeg);
      consoleLog(local("请使用tim扫码登录bot,使用小号作为机器人,二维码位于:") + local(runDir) +
                 "/" + settings.botQq + ".jpg");
    } else {
      std::filesystem::create_directories(std::filesystem::path(imagePath).parent_path(), ignored);
      writeFile(imagePath, jpeg);
      consoleLog(local("请使用tim扫码登录bot,使用小号作为机器人,为了账号安全,禁止传播本地址("
                       "整个网站地址都不允许分享、传播),传播自动失效,地址:http://") +
                 settings.webAddress + "/" + settings.botQq + ".jpg");
    }
  }

  startSupervision();
}

}  // namespace bridge
