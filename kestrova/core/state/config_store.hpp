// The configuration store: the one door to the configuration record and config.json, which
// several processes share (a tray, any number of commands, a service).
//
// Threads: a store is used from several threads at once. Every read and change of the record
// goes through `config()` / `update()`, which take `mutex_`; saves happen under the same
// mutex, so they are written in the order the changes were made. The mutex is never held
// across network I/O: an operation takes a copy, does its I/O, then applies its result.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/core/state/config.hpp"
#include "kestrova/core/state/context.hpp"
#include "kestrova/platform/thread_annotations.hpp"
#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The largest config.json that a value from a server may lead to. Every member taken from a
// reply counts against it: the client secret, the access fields and the pending assignment
// (registration.hpp). Counted in the form with LF line ends.
inline constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

// The largest config.json that is read; a longer one stops the start as an unreadable one
// does. Four times MAX_CONFIG_BYTES, so that no file the programs write is refused: on
// Windows every line ends with CR LF, which may double a record at that bound, and what no
// reply sets (an address given with --server) and the saves of two processes merged come on
// top.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 4 * MAX_CONFIG_BYTES;

// The names of the Windows registry values that keep a copy of the identity.
inline constexpr const char* REGISTRY_ID_VALUE = "s6D3A91b";
inline constexpr const char* REGISTRY_LEGACY_ID_VALUE = "InstallationId";

// True for a server address that may be stored. Judged on the value that is stored, `text`
// without its trailing "/": UTF-8 text that begins with "http://" or "https://" (in any
// case), holds no white space, no control character, no "?", "#" or backslash, and continues
// host[:port][/path], so that url_origin, the transfer library and a browser read the same
// host, port and path in it with each request's path appended. The host is a name of
// letters, digits, "-._~" and characters beyond ASCII, an IPv4 address in dotted decimal
// ("127.0.0.1", not "127.1" or "0x7f.0.0.1") or an IPv6 address in brackets without a
// zone; no "user@", no "%" in it. The port is digits up to 65535 (empty: the scheme's). No
// path segment is "." or "..". Refused: "http://", "https:///", "http://a:9\@b",
// "http://a?q", "http://a%2eb", "http://a:99999". The one check of the command line's
// --server, of every address the store takes and of the stored one as it is loaded.
bool is_server_address(std::string_view text);

// The valid identity in the registry copy (the current value name first, then the legacy
// one), canonicalised; absent where there is none (and everywhere but on Windows).
std::optional<std::string> registry_identity();
// Writes `value` into the registry copy (nothing but on Windows).
void mirror_registry_identity(const std::string& value);

class ConfigStore {
 public:
  enum class SaveMode { now, later };

  // The start: loads config.json (or the defaults), settles the identity and the language,
  // and saves when the settled record's text differs from the file's bytes. Throws
  // ConfigError when config.json cannot be read or parsed (the file is left as it is) and
  // std::system_error when the save fails.
  explicit ConfigStore(const Context& context);

  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // A copy of the record as it is now.
  Config config() const;

  // The one way to change the record. Applies `change` under the lock and notes the fields
  // it changed: those whose value differs afterwards, and those in `sets`, which the change
  // sets even where the value stays the same (a choice of the user, an answer of the server
  // must win over what another process saved). With SaveMode::now it then saves; with
  // SaveMode::later the next save writes it. When `change` throws, only the fields it
  // changed before are noted; when the save fails the change stays in memory, still noted,
  // and the failure passes on.
  void update(const std::function<void(Config&)>& change, ConfigFieldSet sets = {},
              SaveMode mode = SaveMode::now);

  // Saves the fields this process has changed since its last save into config.json as it is
  // now (see save_locked); writes nothing when that changes nothing.
  void save();

  // A save (save()) with `change` applied to the merged record before it is written: the
  // change sees config.json as it is now, with this process's unsaved changes over it, and
  // runs under the data directory's lock, so that what it decides from the record no other
  // process decides at the same time. It must not save or append to the directory's files
  // (it holds their lock); it may replace other files of the directory whole. When `change`
  // or the save throws, nothing is written or changed in memory and the failure passes on.
  void update_current(const std::function<void(Config&)>& change);

  // config.json (or the defaults) as a start would settle it, read afresh; nothing is kept.
  Config load() const;

  // "de" or "en".
  std::string language() const;
  // Stores normalize_language(value) and saves.
  void set_language(std::string_view value);
  // Stores a server address without its trailing "/" and saves; an empty one is ignored.
  // Throws Error, storing nothing, for an address that is_server_address refuses.
  void set_server(std::string_view address);

 private:
  // Under the data directory's lock: reads config.json as it is now, settles it by the
  // loading rules, puts this process's changed fields over it and writes the result when its
  // text differs from the file's. The merged record becomes this process's configuration (so
  // it learns the other processes' changes) and nothing counts as changed any more.
  // `change`, when given, is applied to the merged record before it is written
  // (update_current).
  void save_locked(const std::function<void(Config&)>* change = nullptr) KESTROVA_REQUIRES(mutex_);
  // The record that `object` (config.json's top level, or null for no file) holds, settled by
  // the loading rules; a language or identity it does not hold validly is `fallback`'s, a
  // server that is_server_address refuses the default one, as a mistyped one is.
  Config settle(const Json& object, const Config& fallback) const;
  // Reads and parses config.json: null when it does not exist. Throws ConfigError.
  Json read_object(std::string* text) const;

  const std::filesystem::path path_;
  const std::string default_server_;

  mutable Mutex mutex_;
  Config config_ KESTROVA_GUARDED_BY(mutex_);
  // The fields changed since the last save.
  ConfigFieldSet changed_ KESTROVA_GUARDED_BY(mutex_);
};

}  // namespace kestrova
