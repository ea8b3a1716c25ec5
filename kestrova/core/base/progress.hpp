// The steps of a long operation, for whoever tells the user what is happening (the command
// line on a terminal).
#pragma once

#include <functional>
#include <utility>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// The steps there are. None is written anywhere by its name: a listener tells each apart by
// its kind and words it itself.
enum class ProgressKind {
  registered,         // the installation has just registered
  identity_replaced,  // a refused identity gave way to a fresh one (previous_installation_id,
                      // installation_id)
  assignment,         // a check was assigned (due)
  checking,           // the assigned check begins
  checked,            // its outcome (status, latency_ms, http_status, error_class)
  location_page,      // the location page waits for the browser (url, seconds)
};

// A step: `kind` names it, `fields` carries its values.
struct ProgressStep {
  ProgressKind kind;
  Json fields;
};
using ProgressListener = std::function<void(const ProgressStep&)>;

// Hands a step to `listener`, when there is one.
inline void report_progress(const ProgressListener& listener, ProgressKind kind,
                            Json fields = Json::object()) {
  if (listener) listener(ProgressStep{kind, std::move(fields)});
}

}  // namespace kestrova
