#include "kestrova/core/state/context.hpp"

#include <utility>

#include "kestrova/core/state/files.hpp"

namespace kestrova {

DataPaths::DataPaths(std::filesystem::path root_dir)
    : root(std::move(root_dir)),
      config(root / "config.json"),
      history(root / "history.jsonl"),
      log(root / "client.log.jsonl") {}

namespace {

template <typename T, typename Real>
std::shared_ptr<T> or_real(std::shared_ptr<T> given) {
  return given ? std::move(given) : std::make_shared<Real>();
}

}  // namespace

Context::Context(Connections connections, std::filesystem::path root)
    : clock_(or_real<Clock, SystemClock>(std::move(connections.clock))),
      launcher_(or_real<UrlLauncher, SystemUrlLauncher>(std::move(connections.launcher))),
      runner_(or_real<ProcessRunner, SystemProcessRunner>(std::move(connections.runner))),
      build_settings_(connections.build_settings ? std::move(*connections.build_settings)
                                                 : BuildSettings::from_build()),
      paths_(std::move(root)) {}

Context::Context(Connections connections) : Context(std::move(connections), app_dir()) {}

}  // namespace kestrova
