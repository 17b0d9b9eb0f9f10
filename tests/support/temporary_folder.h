// The files a test process makes (its children's output, logs, a balancer's prefix): all in one
// folder of its own in the system's temporary folder, removed with everything in it when the
// process ends, whether its tests passed or failed.
//
// A process that cannot remove it (killed by a test or by ctest's timeout, aborted by a
// sanitizer) leaves it behind with its record: a file in it that names the process (its id and
// start time, which tell it from a later process with the same id). The next test process to make
// its folder removes each folder whose record names a process that no longer runs. A folder
// without such a record (being made, or left by an earlier version of these helpers) stays.
#pragma once

#include <string>
#include <vector>

namespace test_support {

// A fresh path in this process's folder, which is made on the first call. Thread-safe. Throws
// std::runtime_error when the folder cannot be made or recorded.
std::string temporary_path(const std::string& name);

// This process's folder, made as by `temporary_path`.
std::string temporary_folder();

// Removes the folders that ended runs left behind, as described above; returns the paths of
// those that are gone on return (removed here, or by another process's clean-up meanwhile).
// Never throws: a folder that cannot be removed now is tried again by the next run.
std::vector<std::string> remove_temporary_folders_left_by_ended_runs();

}  // namespace test_support
