// Shared by the packet reader and writer: whether packets are traced to the
// debug log (log level 2 or more but not 5, or an external logger that is not
// switched off).
#pragma once

namespace OrvexdProtocol {

bool dbp_traceWanted();

}  // namespace OrvexdProtocol
