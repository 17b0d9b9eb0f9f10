// AddressSanitizer's options for the programs that run OpenSSL in their own process (tls_test,
// protocol_test, hostile_clients_test, https_server): whole stacks on every allocation, since
// OpenSSL is built without frame pointers. A report then says where an OpenSSL object was made,
// and the suppressions of OpenSSL's per-thread state (tests/sanitizers/lsan.supp) see the frames
// they name. Linked as an object of each such program (tests/CMakeLists.txt): the runtime reads
// the function of the program it starts, so a static library, which nothing calls into, would
// not bring it along. ASAN_OPTIONS, when set, is applied after these.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
