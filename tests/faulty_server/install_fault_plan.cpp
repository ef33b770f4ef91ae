// Linked into orvexd_faults only, beside the server's own main: before main
// runs, the write seam of the plan in ORVEXD_FAULT_PLAN (see
// fault_plan_seam.h) replaces the system's; without the variable the server
// is the ordinary one.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "database/store/write_seam.h"
#include "support/fault_plan_seam.h"

namespace {

struct InstallFaultPlan {
    InstallFaultPlan() {
        const char* plan = std::getenv("ORVEXD_FAULT_PLAN");
        if (!plan) return;
        static orvextest::FaultPlanSeam seam;
        std::string error;
        if (!seam.load(plan, &error)) {
            std::fprintf(stderr, "ORVEXD_FAULT_PLAN: %s\n", error.c_str());
            std::exit(70);
        }
        OrvexdProtocol::db_set_write_seam(&seam);
    }
};

InstallFaultPlan installed;

}  // namespace
