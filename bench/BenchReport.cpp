/*
 * Forwards each batch of runs to the console reporter and then keeps copies of them; counter gives
 * NaN for a missing name.
 */
#include "BenchReport.h"

#include <cmath>

namespace qvbench {

void KeepingReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    kept_.insert(kept_.end(), runs.begin(), runs.end());
}

double KeepingReporter::counter(const Run& run, const std::string& name) {
    const auto it = run.counters.find(name);
    return it == run.counters.end() ? NAN : static_cast<double>(it->second);
}

}  // namespace qvbench
