#include "status_figures.h"

#include "engine/status_source.h"

#include <mutex>

namespace host {
namespace {

struct offered_reader {
  std::mutex mutex;
  hello_service_figures_reader reader = nullptr;
  const void* engine = nullptr;
};

offered_reader& offered() {
  static offered_reader instance;
  return instance;
}

}  // namespace

std::optional<engine_figures> read_engine_figures() {
  offered_reader& current = offered();
  std::lock_guard lock(current.mutex);
  if (current.reader == nullptr) return std::nullopt;
  const hello_service_figures figures = current.reader(current.engine);
  return engine_figures{figures.requests_answered, figures.open_connections};
}

}  // namespace host

// Called by the module's engine as it starts and stops; the lock makes a stop wait for a
// reading in progress, so that the engine is never read once it has taken its reader back.
extern "C" __attribute__((visibility("default"))) void hello_service_status_source(
    hello_service_figures_reader reader, const void* engine) {
  host::offered_reader& current = host::offered();
  std::lock_guard lock(current.mutex);
  current.reader = reader;
  current.engine = engine;
}
