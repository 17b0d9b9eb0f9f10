// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The host side of the workers' schedulers of their own. cpprestsdk's tasks find their default
// scheduler through pplx::get_ambient_scheduler(), which takes one process-wide lock and copies
// one process-wide shared pointer on every call: every reply's `.then` in the library makes that
// call, so every worker thread contends for the same lock and reference count. An executable
// that links `scheduler_override` defines that function itself, and the library's own calls,
// which go through its procedure linkage table, reach the executable's definition instead
// (the engine checks that at start: see worker_scheduler.h). On a thread that has asked for one,
// it returns a scheduler of that thread's own, which hands every task to the library's ambient
// scheduler, as before; elsewhere it returns the library's ambient scheduler itself.
//
// Lives in the executable, not in a module: tasks may hold a thread's scheduler after the module
// that asked for it has been unloaded.
#pragma once

namespace pplx {
struct scheduler_interface;
}

extern "C" {

// The name the engine looks the hook up by (dlsym), so that a module runs under any host.
#define HELLO_THREAD_SCHEDULER_HOOK "hello_engine_thread_scheduler"

// With `wanted` true: gives the calling thread a scheduler of its own (once) and returns it.
// With `wanted` false: the thread goes back to the library's ambient scheduler; returns nothing.
// Thread-safe; the scheduler stays alive while tasks hold it.
pplx::scheduler_interface* hello_engine_thread_scheduler(bool wanted);
}
