// engine/: the server, its workers and ports and their lifecycle, above cpprest/, http1/, net/.
// The metrics endpoint (HELLO_METRICS_LISTEN): `GET /metrics` (and HEAD) answered with what
// `render` returns, in Prometheus's text format; any other path 404, any other method 405.
// It runs on a thread of its own and serves one scraper at a time, each for at most a few
// seconds however slowly it reads or sends, so a slow scraper delays only other scrapers, never a
// worker: reading the counters takes no lock a worker takes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <string>
#include <thread>

namespace engine {

class metrics_endpoint {
 public:
  // Binds and listens on `address` and starts the thread. Throws std::runtime_error naming the
  // address and the system's reason when it cannot listen there.
  metrics_endpoint(const boost::asio::ip::tcp::endpoint& address,
                   std::function<std::string()> render);
  // Stops the thread, ending a scrape in progress, and closes the socket.
  ~metrics_endpoint();
  metrics_endpoint(const metrics_endpoint&) = delete;
  metrics_endpoint& operator=(const metrics_endpoint&) = delete;

  unsigned short port() const { return port_; }

 private:
  void run();
  void serve_one(int client);

  std::function<std::string()> render_;
  unsigned short port_;
  int listening_ = -1;
  int wake_ = -1;  // an eventfd: written to stop the thread
  std::thread thread_;
};

}  // namespace engine
