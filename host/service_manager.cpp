#include "service_manager.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>

namespace host {

bool under_service_manager() { return std::getenv("NOTIFY_SOCKET") != nullptr; }

// sd_notify speaks the protocol; its result (whether a manager listened) changes nothing here.
void notify_ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());
}

void notify_status(const std::string& status) { sd_notify(0, ("STATUS=" + status).c_str()); }

void notify_reloading() { sd_notify(0, "RELOADING=1"); }

void notify_stopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

}  // namespace host
