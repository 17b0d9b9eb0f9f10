// Posts COUNT lines from THREADS threads into the log file PATH, then returns from main at once,
// without a flush: every line must still reach the file.
//
// usage: log_burst PATH THREADS COUNT
#include "actors/log.h"

#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc != 4) return 3;
  actors::log::write_to_file(argv[1]);
  const int threads = std::stoi(argv[2]);
  const int count = std::stoi(argv[3]);
  std::vector<std::thread> posters;
  for (int t = 0; t < threads; ++t) {
    posters.emplace_back([t, count] {
      for (int i = 0; i < count; ++i) {
        actors::log::post(actors::log_level::info,
                          L"line " + std::to_wstring(t) + L" " + std::to_wstring(i));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  return 0;
}
