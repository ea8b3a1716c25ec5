#include "kestrova/core/support/diagnostics.hpp"

#include <chrono>
#include <exception>
#include <system_error>
#include <utility>

#include "kestrova/build_settings.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/state/event_log.hpp"
#include "kestrova/core/state/output_file.hpp"
#include "kestrova/core/state/secrets.hpp"
#include "kestrova/core/support/zip_archive.hpp"
#include "kestrova/i18n/bilingual.hpp"
#include "kestrova/platform/platform.hpp"
#include "kestrova/text/json_limits.hpp"
#include "kestrova/text/timestamps.hpp"
#include "kestrova/text/url_encoding.hpp"

namespace kestrova {

std::string diagnostics_file_name(const std::tm& local) {
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("diagnose-") + stamp + ".zip";
}

Json diagnostics_summary(const std::string& created_at, const SystemInformation& system,
                         const Config& config) {
  Json record = Json::object();
  for (const auto& [key, value] : system) record[key] = value;
  const std::string& id = config.installation_id;
  Json summary = Json::object();
  summary["created_at"] = created_at;
  summary["version"] = build::VERSION;
  summary["system"] = std::move(record);
  summary["server"] = config.server;
  summary["installation_id_suffix"] = id.size() > 8 ? id.substr(id.size() - 8) : id;
  summary["location_mode"] = config.location_mode;
  return summary;
}

std::string without_secret_lines(std::string_view lines) {
  std::string out;
  out.reserve(lines.size());
  while (!lines.empty()) {
    const std::size_t end = lines.find('\n');
    const std::size_t length = end == std::string_view::npos ? lines.size() : end + 1;
    const std::string_view line = lines.substr(0, length);
    lines.remove_prefix(length);
    const std::string_view text = line.substr(0, line.find_last_not_of("\r\n") + 1);
    // Only a line that may name a member in full or with escapes is looked at closely.
    bool suspect = text.find('\\') != std::string_view::npos;
    for (const std::string_view name : SECRET_MEMBER_NAMES) {
      suspect = suspect || text.find(name) != std::string_view::npos;
    }
    if (suspect) {
      Json value = parse_bounded_json_or_discarded(text);
      // One that is no JSON value (torn, or holding a number that the JSON library refuses)
      // may still hold a secret that no reading finds: it is left out.
      if (value.is_discarded()) continue;
      if (remove_secrets(value)) {
        out += to_jsonl(value);
        out += line.substr(text.size());
        continue;
      }
    }
    out += line;
  }
  return out;
}

std::string read_file_tail(const std::filesystem::path& path, std::size_t max_bytes) {
  platform::FileReader in(path);
  const std::uint64_t length = in.size();
  // One byte more than the tail where the file is longer: whether it is a line feed tells
  // whether the tail begins with a whole line.
  const bool cut = length > max_bytes;
  const std::uint64_t start = cut ? length - max_bytes - 1 : 0;
  std::string tail(static_cast<std::size_t>(length - start), '\0');
  in.seek(start);
  // A file that shrank meanwhile gives what was there; the log and history only grow.
  tail.resize(in.read(tail.data(), tail.size()));
  // Not `start > 0`: a file one byte longer than the tail is read from its first byte.
  if (cut) {
    // The line that the cut falls into goes with the bytes before the cut: it cannot be read
    // as a record, so no secret in it could be found and left out.
    const std::size_t line_end = tail.find('\n');
    tail.erase(0, line_end == std::string::npos ? tail.size() : line_end + 1);
  }
  return tail;
}

std::string diagnostics_package(const std::filesystem::path& target, const std::string& summary,
                                const std::filesystem::path& log,
                                const std::filesystem::path& history, std::time_t local_stamp) {
  ZipArchive archive(target);
  archive.add("system.json", summary, local_stamp);
  for (const std::filesystem::path& file : {log, history}) {
    if (!std::filesystem::exists(file)) continue;
    archive.add(file.filename().string(),
                without_secret_lines(read_file_tail(file, DIAGNOSTICS_TAIL_BYTES)), local_stamp);
  }
  return archive.finish();
}

ErrorEmail error_email(const std::string& language, const SystemInformation& system,
                       const std::filesystem::path& package) {
  const std::string product = std::string("Kestrova ") + build::VERSION;
  ErrorEmail email;
  email.subject =
      i18n::Bilingual{product + " error report", product + " \u2013 Fehlermeldung"}.pick(language);
  std::string& body = email.body;
  body =
      i18n::Bilingual{
          "Please describe the problem here.\n\n"
          "System information collected automatically by the client:\n",
          "Bitte beschreiben Sie das Problem hier.\n\n"
          "Vom Client automatisch ermittelte Systemdaten:\n"}
          .pick(language);
  for (const auto& [key, value] : system) body += key + ": " + value + "\n";
  body += i18n::Bilingual{"\nA privacy-conscious diagnostics package was created locally at:\n",
                          "\nEin datensparsames Diagnosepaket wurde lokal angelegt unter:\n"}
              .pick(language);
  body += package.string() + "\n\n";
  body +=
      i18n::Bilingual{
          "Please attach this ZIP file manually before sending. The email is not "
          "sent automatically.",
          "Bitte h\u00e4ngen Sie diese ZIP-Datei vor dem Senden selbst an. Die "
          "E-Mail wird nicht automatisch versendet."}
          .pick(language);
  return email;
}

std::string mailto_address(const std::string& address, const ErrorEmail& email) {
  return "mailto:" + address + "?subject=" + percent_encode(email.subject) +
         "&body=" + percent_encode(email.body);
}

std::filesystem::path write_diagnostics(const ConfigStore& store, const Context& context,
                                        const std::optional<std::filesystem::path>& target) {
  const DataPaths& paths = context.paths();
  const auto now = context.clock().wall_now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::filesystem::path path =
      target ? *target : paths.root / diagnostics_file_name(platform::local_time(seconds));
  const std::string summary =
      to_config_json(diagnostics_summary(utc_now(now), system_information(), store.config()));
  const std::string package = diagnostics_package(path, summary, paths.log, paths.history, seconds);
  if (target) {
    // Where the user chose: readable by the owner only in the data directory, else with the
    // umask's mode, like an exported archive.
    OutputFile out(ChosenTarget{path, paths.root});
    out.write(package);
    out.close();
  } else {
    // The package holds the history with the location cells: readable by its owner only.
    write_whole_file(path, package);
    // Each package has a name of its own, so no later package of that name would take away
    // what a killed writer of it left.
    platform::remove_abandoned_parts(paths.root, "diagnose-");
  }
  return path;
}

std::filesystem::path send_error_email(const ConfigStore& store, const Context& context) {
  std::filesystem::path package = write_diagnostics(store, context);
  const ErrorEmail email =
      error_email(store.language(), system_information(), std::filesystem::absolute(package));
  // Whether a mail program or a file manager opens is not known, and not reported.
  for (const std::string& url : {mailto_address(context.build_settings().support_email, email),
                                 file_url(context.paths().root)}) {
    try {
      context.launcher().open(url);
    } catch (const std::exception&) {
    }
  }
  log_event(context, "error_email_opened", {{"diagnostics", package.filename().string()}});
  return package;
}

}  // namespace kestrova
