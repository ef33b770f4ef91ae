/*
 * Holds the server's version pair, which DynamicCommand::toToken compares with 10.3.
 */
#include "database/protocol/protocol_version.h"

int32_t serverproto_major = 0;
int32_t serverproto_minor = 0;
