// The chat page's files (page/index.html, page/app.js, page/style.css, page/favicon.svg), built
// into the program so that the simulator serves its page with nothing beside it.
#ifndef BRIDGE_SIM_PAGE_ASSETS_H_
#define BRIDGE_SIM_PAGE_ASSETS_H_

#include <optional>
#include <string_view>

namespace bridge::sim {

struct PageAsset {
  std::string_view contentType;
  std::string_view bytes;
};

// The file of that name ("index.html", "app.js", "style.css", "favicon.svg"); nullopt for any
// other.
std::optional<PageAsset> pageAsset(std::string_view name);

}  // namespace bridge::sim

#endif  // BRIDGE_SIM_PAGE_ASSETS_H_
