// The compiled-in English message catalogue: each key names one user-facing
// text, which is also used directly as a printf format. There is no run-time
// translation. Entries are appended one per line.
#pragma once

