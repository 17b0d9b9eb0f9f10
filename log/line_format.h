// The layout of one log line.
#pragma once

#include "actors/log.h"

#include <chrono>
#include <string>

namespace actors::log {

// Appends "<UTC time with microseconds>Z <level> <text>\n" to `line`, e.g.
// "2026-12-21T07:30:00.123456Z info Serviced a GET request for /", with `text` written as
// append_log_text writes it. Thread-safe.
void append_line(std::string& line, std::chrono::system_clock::time_point time, log_level level,
                 const std::wstring& text);

}  // namespace actors::log
