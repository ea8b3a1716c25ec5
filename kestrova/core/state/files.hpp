// The data directory and the text forms of the programs' JSON files.
#pragma once

#include <filesystem>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

inline constexpr const char* APP_NAME = "Kestrova";

// The data directory <root>/<maker>/Kestrova, <maker> the build's MAKER_NAME ("Tarnwick"
// unless the build says otherwise), created with every missing level (new levels readable by
// the owner only). Throws std::system_error when it cannot be created.
std::filesystem::path app_dir();

// `value` in the configuration form as a text file holds it: the lines end with the
// system's native line end (CR LF on Windows). Line feeds inside texts are escaped, so every
// line feed of the form is a line end.
std::string config_file_text(const Json& value);

// Appends `value` as one compact JSON line with the native line end.
void append_jsonl(const std::filesystem::path& path, const Json& value);

}  // namespace kestrova
