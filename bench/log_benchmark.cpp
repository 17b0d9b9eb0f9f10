// Lines per second that actors::log::post sustains into a file, from 1 and from 8 threads.
// Posts wait while the log's buffer is full, and the buffer holds only some 60,000 of these
// lines, so over a run of two seconds or more the rate is that of lines written to the file.
#include "actors/log.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string log_path() {
  const char* folder = std::getenv("TMPDIR");
  return std::string(folder != nullptr ? folder : "/tmp") + "/hello_service_log_benchmark.log";
}

void post_into_a_file(benchmark::State& state) {
  if (state.thread_index() == 0) actors::log::write_to_file(log_path());
  const std::wstring line = L"Serviced a GET request for /bench/path?query=" +
                            std::to_wstring(state.thread_index());
  for (auto _ : state) actors::log::post(actors::log_level::info, line);
  if (state.thread_index() == 0) {
    actors::log::flush();
    actors::log::write_to_stderr();
    std::remove(log_path().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(post_into_a_file)->Threads(1)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
