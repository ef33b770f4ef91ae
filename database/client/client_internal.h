// Shared by the two halves of the client side only.
#pragma once

#include <cstdint>

#include "database/client/client_connection.h"
#include "database/protocol/reply_cache.h"

namespace OrvexdProtocol {

inline constexpr char db_client_notSupported[] = "request is not supported by this database server";
inline constexpr char db_client_notConnected[] = "not connected to database server";

// After a reconnect: re-sends the cached requests the server has not seen,
// answering a pending challenge first. The connection is open.
const char* db_client_resendCached(ClientConnection& c);

// The number before seq; like dbp_nextSequence it wraps, since the server
// names the numbers a reconnect goes on from.
inline int32_t db_client_previousSequence(int32_t seq) { return static_cast<int32_t>(static_cast<uint32_t>(seq) - 1u); }

}  // namespace OrvexdProtocol
