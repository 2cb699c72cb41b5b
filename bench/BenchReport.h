// Google Benchmark's console output, with every run kept for the summary a program prints at the
// end.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace qvbench {

class KeepingReporter : public benchmark::ConsoleReporter {
public:
    KeepingReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override;
    const std::vector<Run>& runs() const { return kept_; }

    // A counter of a run, or NaN when the run has none of that name.
    static double counter(const Run& run, const std::string& name);

private:
    std::vector<Run> kept_;
};

}  // namespace qvbench
