// The host-string conversions of U16String on Cyrillic text of 1, 10 and 100 MiB, in MiB/s of
// UTF-8, beside the baseline's plain loops into freshly allocated memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "Common.h"

namespace {

using qvbench::kMiB;

// Each run decodes a Cyrillic table of range(0) MiB, built once before timing, into a fresh
// U16String, so the timed work includes the allocation of the result.
void BM_FromString(benchmark::State& state) {
    const std::string utf8 =
        qvbench::cyrillicTable(static_cast<std::size_t>(state.range(0)) * kMiB);
    for (auto _ : state) {
        bool ok = false;
        U16String text = U16String::fromString(utf8, &ok);
        benchmark::DoNotOptimize(text.data());
        // A refused table marks the run as failed, and the summary then prints "failed" for that
        // size.
        if (!ok) state.SkipWithError("fromString refused the table");
    }
    state.SetBytesProcessed(static_cast<int64_t>(utf8.size()) * state.iterations());
}

void BM_ToString(benchmark::State& state) {
    const std::string utf8 =
        qvbench::cyrillicTable(static_cast<std::size_t>(state.range(0)) * kMiB);
    // The text is converted once outside the loop, so only toString and its allocation are timed.
    const U16String text = U16String::fromString(utf8);
    for (auto _ : state) {
        bool ok = false;
        std::string back = text.toString(&ok);
        benchmark::DoNotOptimize(back.data());
        // The round trip must give back exactly as many bytes as the table.
        if (!ok || back.size() != utf8.size()) state.SkipWithError("toString gave another text");
    }
    state.SetBytesProcessed(static_cast<int64_t>(utf8.size()) * state.iterations());
}

void BM_PlainUtf8ToUtf16(benchmark::State& state) {
    const std::string utf8 =
        qvbench::cyrillicTable(static_cast<std::size_t>(state.range(0)) * kMiB);
    for (auto _ : state) {
        // One unit per UTF-8 byte is always enough room: a byte gives at most one unit, and a
        // four-byte form gives two.
        const std::unique_ptr<char16_t[]> out(new char16_t[utf8.size()]);
        benchmark::DoNotOptimize(qvbench::plainUtf8ToUtf16(utf8.data(), utf8.size(), out.get()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(utf8.size()) * state.iterations());
}

void BM_PlainUtf16ToUtf8(benchmark::State& state) {
    const std::string utf8 =
        qvbench::cyrillicTable(static_cast<std::size_t>(state.range(0)) * kMiB);
    const U16String text = U16String::fromString(utf8);
    for (auto _ : state) {
        // Three bytes per unit is the most any unit needs: a surrogate pair is two units and four
        // bytes. For example, 1000 units get 3000 bytes.
        const std::unique_ptr<char[]> out(new char[std::size_t{text.size()} * 3]);
        benchmark::DoNotOptimize(qvbench::plainUtf16ToUtf8(text.data(), text.size(), out.get()));
        benchmark::ClobberMemory();
    }
    // Throughput is counted in UTF-8 bytes in both directions, so every row of the summary uses
    // the same measure.
    state.SetBytesProcessed(static_cast<int64_t>(utf8.size()) * state.iterations());
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("MiB")->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_FromString)->Apply(sizes);
BENCHMARK(BM_ToString)->Apply(sizes);
BENCHMARK(BM_PlainUtf8ToUtf16)->Apply(sizes);
BENCHMARK(BM_PlainUtf16ToUtf8)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qvbench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf(
        "\nHost-string conversions of Cyrillic text, MiB of UTF-8 per second (the plain loops "
        "are the\nbaseline's conversion pass, into freshly allocated memory):\n\n");
    std::printf("%-22s %10s %10s %10s\n", "conversion", "1 MiB", "10 MiB", "100 MiB");
    // Throughput by conversion and size, in the order the conversions ran.
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> table;
    for (const auto& run : reporter.runs()) {
        // Drops the "BM_" prefix, so "BM_FromString" becomes "FromString".
        const std::string name = run.run_name.function_name.substr(3);
        // A new row starts only when the name changes, so the runs of one conversion must come one
        // after another.
        if (table.empty() || table.back().first != name) table.push_back({name, {}});
        const std::string& args = run.run_name.args;  // "MiB:10"
        char figure[32] = "failed";
        if (!run.error_occurred) {
            std::snprintf(
                figure, sizeof figure, "%.0f",
                qvbench::KeepingReporter::counter(run, "bytes_per_second") / qvbench::kMiB);
        }
        // The args "MiB:10" become the key "10".
        table.back().second[args.substr(args.find(':') + 1)] = figure;
    }
    for (auto& [name, figures] : table) {
        // operator[] gives an empty cell for a size that did not run.
        std::printf("%-22s %10s %10s %10s\n", name.c_str(), figures["1"].c_str(),
                    figures["10"].c_str(), figures["100"].c_str());
    }
    return 0;
}
