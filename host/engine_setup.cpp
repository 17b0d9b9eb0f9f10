#include "engine_setup.h"

#include "engine/settings.h"

#include <cstdlib>
#include <string>

namespace host {

unsigned configure_engine(std::optional<unsigned> threads) {
  if (threads) setenv("HELLO_THREADS", std::to_string(*threads).c_str(), 1);
  return engine::settings_from_environment().threads;
}

}  // namespace host
