#include "core/bridge_settings.h"

#include <filesystem>
#include <system_error>

namespace bridge {

std::string runDirectory() {
  std::error_code ec;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return executable.parent_path().string();
}

}  // namespace bridge
