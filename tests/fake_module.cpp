// A stand-in module for the host's tests: its behaviour is chosen by the argument list.
//   "throw"          OnInitialize throws std::runtime_error("fake module refused to start")
//   "fail-start"     OnInitialize returns false
//   "fail-shutdown"  OnShutdown returns false
//   "fail-restart"   OnInitialize returns false from its second call on
#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace {
bool shutdown_fails = false;
int starts = 0;

bool has(const std::vector<std::wstring>& arguments, const wchar_t* word) {
  return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}
}  // namespace

extern "C" bool OnInitialize(void*, const std::vector<std::wstring>& arguments) {
  ++starts;
  if (has(arguments, L"throw")) throw std::runtime_error("fake module refused to start");
  shutdown_fails = has(arguments, L"fail-shutdown");
  if (has(arguments, L"fail-start")) return false;
  return !(has(arguments, L"fail-restart") && starts > 1);
}

extern "C" bool OnShutdown() { return !shutdown_fails; }
