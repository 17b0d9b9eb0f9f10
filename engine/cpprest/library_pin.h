// engine/cpprest: the glue to cpprestsdk; the only folder that touches its internals.
// The engine reaches into cpprestsdk below its public API: it creates server-side requests,
// reads response bodies straight from their stream buffers, and registers itself as the
// library's HTTP server. Those details are only known to hold for the version it was written
// and tested against, so any other version stops the build here.
#pragma once

#include <cpprest/version.h>

#if CPPREST_VERSION_MAJOR != 2 || CPPREST_VERSION_MINOR != 10 || CPPREST_VERSION_REVISION != 18
#error "the HTTP engine is written for cpprestsdk 2.10.18; check engine/ against this version"
#endif
