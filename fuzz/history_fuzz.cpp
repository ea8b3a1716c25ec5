// history.jsonl as every reading of it sees it: the command line's list, then the archives
// and the history pages that open_history writes from it.
#include <limits>

#include "kestrova/cli/output.hpp"
#include "kestrova/core/errors.hpp"
#include "kestrova/core/history.hpp"
#include "support.hpp"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Client& client = fuzz::client();
  fuzz::write_bytes(client.history_path(), fuzz::as_text(data, size));
  std::filesystem::remove(client.log_path());  // the exports log an event each

  try {
    read_history_lines(client.history_path(), [](std::string_view line, std::uint64_t) {
      const bool record = parse_history_record(line).has_value();
      fuzz::require(scan_history_record(line) == record,
                    "the scan and the parse disagree about a line");
      return true;
    });
  } catch (const Error&) {
    return 0;  // not UTF-8: every reading fails alike
  }

  for (const std::int64_t limit : {std::int64_t{2}, std::numeric_limits<std::int64_t>::max()}) {
    client.each_history(limit, [](Json&& record) { to_config_json(cli::safe_output(record)); });
  }
  client.open_history();
  return 0;
}
