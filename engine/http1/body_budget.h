// engine/http1: HTTP/1.1 on the wire (requests read, answers written, the session).
// The process's budget for request bodies held in memory, shared by the connections of every
// worker, so that many large bodies at once make their clients wait instead of growing the
// process. A body is read only once its whole size (its Content-Length, or the body limit for a
// chunked one) is granted: a connection that holds a share can always finish its body, and one
// that waits holds nothing, so spent memory never stops every connection at once. The share goes
// with the body into the request and comes back when the body is freed. One body larger than the
// whole budget is granted when nothing else is held, so that it is read alone rather than never.
//
// Thread-safe: shares are taken on the workers and given back wherever a body is freed. A request
// without a body never touches the budget.
#pragma once

#include <cstddef>

namespace engine::body_budget {

// Grants `bytes` when they fit within `limit` with what is held, or when nothing is held.
bool take(std::size_t bytes, std::size_t limit);

// Grants `bytes` whatever is held: for memory that is in use already.
void take_anyway(std::size_t bytes);

void give_back(std::size_t bytes);

// The bytes granted now, over the whole process.
std::size_t held();

}  // namespace engine::body_budget
