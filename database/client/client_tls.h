// The client's TLS stage over the TLS layer, for a program that has TLS
// (the tool). The process's TLS configuration is built from its TLS
// settings once, before the first connect, checked, and kept for the life
// of the process; when it is valid the process TLS factory is initialised
// and every connection this process opens, reconnects too, is TLS.
#pragma once

namespace OrvexdProtocol {

// Installs the stage into the client connection (db_client_setTlsSeam).
void db_client_installTlsStage();

}  // namespace OrvexdProtocol
