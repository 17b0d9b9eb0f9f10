// Waiting for log lines: a handler posts its line after it handed the reply to the library, so a
// client can hold the reply before the line exists.
#pragma once

#include "actors/log.h"

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// The captured lines once there are at least `count` of them, or all there are when `limit`
// passes first.
std::vector<std::string> wait_for_lines(const actors::log::capture& capture, std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

// The captured lines that are not the HTTP engine's own warnings ("warning http: ..."), once
// there are at least `count` of them, or all there are when `limit` passes first: the lines the
// service itself posted.
std::vector<std::string> wait_for_service_lines(const actors::log::capture& capture,
                                                std::size_t count,
                                                std::chrono::milliseconds limit = std::chrono::seconds(5));

// Whether a formatted line is one of the HTTP engine's own warnings.
bool is_engine_warning(const std::string& line);

// The part of a formatted line after its timestamp and level: the posted text.
std::string posted_text(const std::string& line);

}  // namespace test_support
