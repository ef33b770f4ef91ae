// Shared by the two halves of the client side only.
#pragma once

#include "database/client/client_connection.h"

namespace OrvexdProtocol {

inline constexpr char db_client_notSupported[] = "request is not supported by this database server";
inline constexpr char db_client_notConnected[] = "not connected to database server";

// After a reconnect: re-sends the cached requests the server has not seen,
// answering a pending challenge first. The connection is open.
const char* db_client_resendCached(ClientConnection& c);

}  // namespace OrvexdProtocol
