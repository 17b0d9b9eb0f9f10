// Shutting the door before the library closes a listener.
//
// cpprestsdk's close of a listener races with connections that arrive meanwhile: an accept that
// completed just before the close runs its handler on the library's listener object after close
// has deleted it (a crash), or adds a connection after close has closed the others and then
// waits for it for as long as the client keeps it (a hang). Taking the listening socket away
// first, and letting the thread pool run what it has queued, leaves close nothing to race with.
#pragma once

namespace service {

// Replaces this process's IPv4 listening TCP socket on `port`, if there is one, by an inert
// listening socket that no client can reach and no event wakes, so that the port is released and
// no further connection is accepted on it; then waits until the library's thread pool has run
// every handler queued so far. The library later closes the inert socket with its own. Does
// nothing when no such socket exists. Call it from a thread outside the library's pool.
void stop_accepting(int port);

}  // namespace service
