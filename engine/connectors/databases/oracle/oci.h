#pragma once
// The Oracle client library (libclntsh.so, Oracle's Call Interface) behind OracleClient. Nothing
// of it is linked: the library is opened with dlopen the first time a session is wanted, from
// the library search path ("libclntsh.so"), else from $ORACLE_HOME/lib. Its functions are
// reached through our own declarations of the few calls used. Standard C++ only (the Arrow
// writer helper uses the same binding).
//
// Sessions are logged on with the environment's default settings in UTF-8 (AL32UTF8 for both
// character sets), in threaded mode; after the logon each session sets
// NLS_NUMERIC_CHARACTERS = '.,' (a failure is ignored), so that numbers reach the cell readers
// with "." as their decimal point whatever the server's locale. Queries fetch numbers as text,
// DATE and TIMESTAMP columns as date-time parts, BINARY_FLOAT and BINARY_DOUBLE natively, RAW
// as bytes, large objects through locators, and everything else as the client's text.

#include <memory>
#include <string>

#include "engine/connectors/databases/oracle/client.h"

namespace sorbel {

// The process's one client over libclntsh.so. Its logon fails, without loading anything else,
// with "Oracle client support could not be loaded: {the loader's error}" when the library or
// one of its functions cannot be found; the loader's error names the library.
std::shared_ptr<OracleClient> oci_oracle_client();

}  // namespace sorbel
