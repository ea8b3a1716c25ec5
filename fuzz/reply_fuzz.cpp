// A reply body of the coordination server through the request layer's decoding and every
// reading of it: the access fields as store_access_later takes them, poll's assignment, times
// and interval, the map ticket, the printed reply, and a report reply on its way into the
// history and its archives.
#include <sstream>

#include "kestrova/cli/output.hpp"
#include "kestrova/core/base/errors.hpp"
#include "kestrova/core/history/history.hpp"
#include "kestrova/core/pages/history_pages.hpp"
#include "kestrova/core/participation/poll.hpp"
#include "kestrova/core/participation/registration.hpp"
#include "kestrova/core/participation/viewer.hpp"
#include "kestrova/core/probe/probe.hpp"
#include "kestrova/core/transfer/request.hpp"
#include "kestrova/text/timestamps.hpp"
#include "support.hpp"

using namespace kestrova;

namespace {

template <typename Step>
void reading(Step step) {
  try {
    step();
  } catch (const ReplyError&) {
    // a reply that cannot be used, as the operations report it
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json reply;
  try {
    reply = decode_reply(std::string(fuzz::as_text(data, size)));
  } catch (const ReplyError&) {
    return 0;
  }
  // status and register print the reply; failures quote it in the request-body form.
  std::ostringstream printed;
  cli::print_json(printed, reply);
  to_request_body(reply);
  to_jsonl(reply);
  try {
    require_object(reply, "/api/v1/poll");
  } catch (const ReplyError&) {
    return 0;
  }

  // store_access_later applies exactly this to the stored record, register_installation the
  // secret first, and poll checks the lease token's size before either.
  Config config = default_config("http://127.0.0.1:9");
  reading([&] { require_lease_token_size(reply); });
  Config registered = config;
  reading([&] { store_registration(registered, reply); });
  reading([&] { store_access(config, reply); });
  participation_line(config);
  to_config_json(config_to_json(config));

  reading([&] {
    if (!takes_assignment(reply)) return;
    const Json& assignment = reply["assignment"];
    for (const char* key : {"due_at", "expires_at"}) {
      if (const auto it = assignment.find(key); it != assignment.end()) parse_time(*it);
    }
    config.pending_assignment = assignment;
    to_config_json(config_to_json(config));
    const Json report =
        probe_report(assignment, "id", "secret", ProbeOutcome{}, "now", 0, std::nullopt);
    to_request_body(report);
  });
  reading([&] { seconds_until(1.7e9 + poll_interval(reply), 1.7e9); });

  map_ticket(reply);
  if (reply.contains("expires_at")) map_expiry(reply);

  // A report reply is stored whole as server_response; the archives and pages show it.
  const Json record = history_record(Json{{"status", "up"}, {"lease_token", "t"}}, reply);
  RecordReader reader;
  fuzz::require(reader.read(to_jsonl(record)), "a stored history record does not read back");
  std::string scratch;
  for (const RecordField& field : reader.fields()) archive_value(field, scratch);
  std::string row;
  append_history_row(row, "en", reader, scratch);
  return 0;
}
