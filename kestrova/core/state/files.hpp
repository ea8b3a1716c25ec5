// The data directory and the two ways the programs write JSON files.
#pragma once

#include <filesystem>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

inline constexpr const char* APP_NAME = "Kestrova";
inline constexpr const char* MAKER_FOLDER = "Tarnwick";

// The data directory <root>/Tarnwick/Kestrova, created with every missing level (new levels
// readable by the owner only). Throws std::system_error when it cannot be created.
std::filesystem::path app_dir();

// `value` in the configuration form as a text file holds it: the lines end with the
// system's native line end (CR LF on Windows). Line feeds inside texts are escaped, so every
// line feed of the form is a line end.
std::string config_file_text(const Json& value);

// Replaces the file at `path` with config_file_text(value). The new content goes
// to `path` + ".tmp" first (owner-only permissions), is flushed, and is renamed over `path`,
// so that `path` always holds a complete record, also after a crash and with other
// processes saving at the same moment. Throws std::system_error on failure.
void atomic_json(const std::filesystem::path& path, const Json& value);

// Appends `value` as one compact JSON line with the native line end.
void append_jsonl(const std::filesystem::path& path, const Json& value);

}  // namespace kestrova
