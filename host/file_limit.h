// Process limits that the host sets for the module it runs.
#pragma once

namespace host {

// Raises the soft limit on open files to the hard limit and returns the limit now in force. The
// engine keeps its connection limit below the open-file limit, less what the process holds; the
// default soft limit (often 1024) would cap it at a few hundred connections.
long raise_open_file_limit();

}  // namespace host
