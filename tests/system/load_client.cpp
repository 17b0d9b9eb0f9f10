// Load for the system test, run inside the booted Debian: CONNECTIONS keep-alive clients send
// GET, PUT, POST and DELETE in turn to 127.0.0.1:PORT for SECONDS, then one line tells what they
// saw: "answered N failed N refused N over_1s N p99_ms X worst_ms X", where the refused are those
// of the failed that found nobody listening, so had sent nothing. Exits 0 whatever they saw; 2 on
// bad arguments.
// Usage: load_client PORT CONNECTIONS SECONDS
#include "support/load.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: load_client PORT CONNECTIONS SECONDS\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int connections = std::atoi(argv[2]);
  const int seconds = std::atoi(argv[3]);
  if (port <= 0 || port > 65535 || connections <= 0 || seconds <= 0) {
    std::fprintf(stderr, "load_client: PORT, CONNECTIONS and SECONDS must be positive numbers\n");
    return 2;
  }
  // An answer may take 10 s: a restart's wait shows as latency, not as a failure.
  test_support::load_generator load(port, connections, std::chrono::seconds(seconds),
                                    std::chrono::seconds(10));
  const test_support::load_counts counts = load.wait();
  std::printf("answered %llu failed %llu refused %llu over_1s %llu p99_ms %.1f worst_ms %.1f\n",
              static_cast<unsigned long long>(counts.answered),
              static_cast<unsigned long long>(counts.not_ok + counts.socket_errors),
              static_cast<unsigned long long>(counts.not_connected),
              static_cast<unsigned long long>(counts.over_one_second),
              static_cast<double>(counts.p99.count()) / 1000,
              static_cast<double>(counts.worst.count()) / 1000);
  return 0;
}
