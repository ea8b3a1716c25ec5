// The steps of a long operation, for whoever tells the user what is happening (the command
// line on a terminal).
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "kestrova/text/json_forms.hpp"

namespace kestrova {

// A step: `step` names it, `fields` carries its values.
struct ProgressStep {
  std::string step;
  Json fields;
};
using ProgressListener = std::function<void(const ProgressStep&)>;

// Hands a step to `listener`, when there is one.
inline void report_progress(const ProgressListener& listener, std::string step,
                            Json fields = Json::object()) {
  if (listener) listener(ProgressStep{std::move(step), std::move(fields)});
}

}  // namespace kestrova
