// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The host side of a cheaper reply. cpprestsdk's `http_request::reply` hands the reply to its
// server and then attaches a continuation to the task the server returns, only so that a fault
// of that task is observed: on every reply a task made (two allocations), a continuation handle
// (one more) and five locks taken and released, about 2,300 instructions. The engine's task is
// complete before it is returned, and never faulted, so nothing there waits to be observed.
//
// An executable that links `scheduler_override` also defines `_http_request::reply` itself, and
// every call of it from a module or the library, which goes through the procedure linkage table,
// reaches the executable's definition instead. It does what the library's does (the same checks,
// the same exception for a second reply, the standard reason phrase set, the reply given to the
// server, the request's response task completed), and attaches the observing continuation only
// to a task that is not already complete without fault: another server's replies are observed
// as before. Built against the pinned version of the library (cpprest/library_pin.h); the engine
// refuses to start with another loaded. Without the executable's definition the library's runs.
#pragma once

// The library's reply as the dynamic linker names it.
#define HELLO_LIBRARY_REPLY_SYMBOL \
  "_ZN3web4http7details13_http_request5replyERKNS0_13http_responseE"
