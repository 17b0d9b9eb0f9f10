// Posts COUNT lines from THREADS threads into the log file PATH, then returns from main at once,
// without a flush: every line must still reach the file. With FREED, a file on the log file's
// full file system: once the lines are posted and flushed, it removes FREED, so that there is
// room again, and posts one line more ("room again"), flushed.
//
// usage: log_burst PATH THREADS COUNT [FREED]
#include "actors/log.h"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char* argv[]) {
  if (argc != 4 && argc != 5) return 3;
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
  if (argc == 5) {
    actors::log::flush();
    if (std::remove(argv[4]) != 0) return 4;
    actors::log::post(actors::log_level::info, L"room again");
    actors::log::flush();
  }
  return 0;
}
