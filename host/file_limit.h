// Process limits that the host sets for the module it runs.
#pragma once

namespace host {

// Raises the soft limit on open files to the hard limit and returns the limit now in force.
// cpprestsdk keeps every connection open until its client closes it, without an idle timeout;
// once the process is out of file descriptors it accepts no client at all. The default soft limit
// (often 1024) would let a few hundred idle clients lock everyone else out.
long raise_open_file_limit();

}  // namespace host
