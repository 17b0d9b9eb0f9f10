// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// Schedulers of the workers' own for cpprestsdk's tasks, so that the library's `.then` on every
// reply takes no process-wide lock and copies no process-wide shared pointer. They come from the
// host's executable (scheduler_override.h), which replaces the library's lookup of its ambient
// scheduler; a worker's scheduler hands every task to the library's ambient scheduler, so tasks
// run where they ran before.
#pragma once

namespace engine {

// Whether worker threads get schedulers of their own: the host provides them and the library's
// own calls find them (tried once, on a thread of its own, with the library's own copy of
// task_options' constructor). When not, warns once, and the workers use the library's ambient
// scheduler as before. Checks once per process; thread-safe.
bool worker_schedulers_available();

// For a worker thread's whole run: its scheduler of its own while it lives, when available.
class worker_scheduler {
 public:
  worker_scheduler();
  ~worker_scheduler();
  worker_scheduler(const worker_scheduler&) = delete;
  worker_scheduler& operator=(const worker_scheduler&) = delete;

 private:
  bool installed_ = false;
};

}  // namespace engine
