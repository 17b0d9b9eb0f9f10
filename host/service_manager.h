// Reports the host's state to the service manager that started it (systemd, Type=notify), through
// the socket named by NOTIFY_SOCKET. Without that variable every call does nothing.
#pragma once

#include <string>

namespace host {

// Whether a service manager started the host and listens (NOTIFY_SOCKET is set).
bool under_service_manager();

// The module started, or restarted: the service is ready. `status` is shown by
// `systemctl status` (for example the module's arguments).
void notify_ready(const std::string& status);

// What `systemctl status` shows changes, the service's state does not.
void notify_status(const std::string& status);

// A restart (SIGHUP) begins; `notify_ready` ends it.
void notify_reloading();

// The host is stopping; the status says so.
void notify_stopping();

}  // namespace host
