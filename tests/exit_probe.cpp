// A process that loads the module, starts it, leaves a client connected, and then ends without
// calling OnShutdown: by returning from main ("exit"), or by unloading the module first
// ("unload"). Exit code 0 once the request was answered; 3 when something before that failed.
//
// usage: exit_probe MODULE PORT exit|unload
#include "support/network.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc != 4) return 3;
  const std::string mode = argv[3];
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return 3;
  const auto on_initialize = reinterpret_cast<bool (*)(void*, const std::vector<std::wstring>&)>(
      dlsym(module, "OnInitialize"));
  const std::vector<std::wstring> arguments{L"EndPoint1",
                                            std::wstring(argv[2], argv[2] + std::strlen(argv[2]))};
  if (on_initialize == nullptr || !on_initialize(nullptr, arguments)) return 3;

  // A kept-alive connection that has been served, and one with half a request in it.
  test_support::connection served(std::stoi(argv[2]));
  served.send("GET /probe HTTP/1.1\r\nHost: x\r\n\r\n");
  if (served.receive_until("Hello World!").find("Hello World!") == std::string::npos) return 3;
  test_support::connection waiting(std::stoi(argv[2]));
  waiting.send("GET /half HTTP/1.1\r\nHo");

  if (mode == "unload") dlclose(module);
  std::puts("ending");
  return 0;
}
