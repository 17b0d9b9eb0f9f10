// A process that loads the module, starts it, leaves clients connected, and then ends without
// calling OnShutdown: by returning from main ("exit"), or by unloading the module first
// ("unload"). It waits WAIT_MS before it ends, so that a test can put load on the port meanwhile.
// Prints "ending" and exits 0 once its own request was answered, after "port closed" when the
// unload closed the listener's port; exits 3 when something before that failed.
//
// usage: exit_probe MODULE PORT exit|unload WAIT_MS
#include "hello_service/service_module.h"
#include "support/network.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc != 5) return 3;
  const std::string mode = argv[3];
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 3;
  const auto on_initialize =
      reinterpret_cast<on_initialize_function>(dlsym(module, "OnInitialize"));
  const std::vector<std::wstring> arguments{L"EndPoint1",
                                            std::wstring(argv[2], argv[2] + std::strlen(argv[2]))};
  if (on_initialize == nullptr || !on_initialize(nullptr, arguments)) return 3;

  // A kept-alive connection that has been served, and one with half a request in it.
  test_support::connection served(std::stoi(argv[2]));
  served.send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
  if (served.receive_until("Hello World!").find("Hello World!") == std::string::npos) return 3;
  test_support::connection waiting(std::stoi(argv[2]));
  waiting.send("GET /half HTTP/1.1\r\nHo");
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(argv[4])));

  // Unloading destroys the module's listener, which closes its port.
  if (mode == "unload" && dlclose(module) == 0 && !test_support::accepts_connections(std::stoi(argv[2]))) {
    std::puts("port closed");
  }
  std::puts("ending");
  return 0;
}
