// The pages of the local coordination server that the client opens or links to, in German
// and English, and the map page's script.
#pragma once

#include <optional>
#include <string>

namespace kestrova::local_server {

struct Page {
  std::string content_type;
  std::string body;
};

// The page served at `path` ("/", "/map.html", "/karte.html", "/map.js", ...), or absent.
std::optional<Page> page_at(const std::string& path);

}  // namespace kestrova::local_server
