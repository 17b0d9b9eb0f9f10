// The layout of one log line.
#pragma once

#include "actors/log.h"

#include <chrono>
#include <string>

namespace actors::log {

enum class line_style {
  // "<UTC time with microseconds>Z <level> <text>", e.g.
  // "2026-12-21T07:30:00.123456Z info Serviced a GET request for /".
  timestamped,
  // "<syslog priority><level> <text>", e.g. "<6>info Serviced a GET request for /": for the
  // systemd journal, which reads the priority and adds the time itself.
  journal,
};

// Appends one line in `style`, ending in '\n', with `text` written as append_log_text writes it.
// Thread-safe.
void append_line(std::string& line, std::chrono::system_clock::time_point time, log_level level,
                 const std::wstring& text, line_style style = line_style::timestamped);

}  // namespace actors::log
