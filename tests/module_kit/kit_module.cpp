// A minimal service module: it answers every connection to 127.0.0.1 at the port after
// "EndPoint1" with "kit module answered" and logs one line per answer.
#include <actors/log.h>
#include <hello_service/service_module.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

namespace {

std::atomic<bool> stopping{false};
int listening = -1;
std::thread server;

void answer_clients() {
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Length: 19\r\nConnection: close\r\n\r\nkit module answered";
  while (!stopping) {
    pollfd waiting{listening, POLLIN, 0};
    if (poll(&waiting, 1, 100) <= 0) continue;
    const int client = accept(listening, nullptr, nullptr);
    if (client < 0) continue;
    char request[1024];
    if (recv(client, request, sizeof request, 0) > 0) {
      send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      actors::log::post(actors::log_level::info, L"kit module answered");
    }
    close(client);
  }
}

}  // namespace

bool OnInitialize(void*, const std::vector<std::wstring>& arguments) {
  const auto name = std::find(arguments.begin(), arguments.end(), L"EndPoint1");
  if (name == arguments.end() || name + 1 == arguments.end() || server.joinable()) return false;
  listening = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(*(name + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listening, 16) != 0) {
    close(listening);
    return false;
  }
  stopping = false;
  server = std::thread(answer_clients);
  return true;
}

bool OnShutdown() {
  stopping = true;
  if (server.joinable()) server.join();
  if (listening >= 0) close(listening);
  listening = -1;
  return true;
}
