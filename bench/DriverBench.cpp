// UploadTable and DownloadTable of Cyrillic tables through the test host, each beside its baseline
// in the same run.
//
// The component is loaded from the built library and set up as the platform sets it up; its link
// goes to a lean terminal on 127.0.0.90:9004.  The baseline is what the exchange cannot do
// without: a plain socket to a second lean terminal (127.0.0.91:9004) moving the same frames and
// bytes, plus one conversion pass between UTF-16 and UTF-8 in a straightforward loop.
//
// Each iteration runs both, in alternating order.  The benchmark's time is the component's;
// the counters give
//   ratio         component time / baseline time
//   MiB/s         the component's throughput (UTF-8 bytes of the table per second)
//   base_MiB/s    the baseline's throughput
//   peak_MiB      the highest growth of the resident set during one component call
//   peak_x        that growth over the table's UTF-16 size
//   base_peak_x   the same for the baseline
//   utf16_MiB     the table's UTF-16 size
// and a summary table follows the benchmarks' own output.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "LeanTerminal.h"
#include "qvhost/TestHost.h"

namespace {

using qvbench::kMiB;
using Clock = std::chrono::steady_clock;

constexpr long kSetParameter = 4;
constexpr long kOpen = 5;
constexpr long kClose = 6;
constexpr long kUploadTable = 10;
constexpr long kDownloadTable = 11;
constexpr std::uint8_t kUploadRegular = 0x10;
constexpr std::uint8_t kDownload = 0x80;

const char kComponentTerminal[] = "127.0.0.90";
const char kBaselineTerminal[] = "127.0.0.91";

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The library in the test host with one component whose link is open to the lean terminal.
struct Rig {
    qvhost::Library library;
    qvhost::MemoryManager memory;
    qvhost::Connection connection;
    std::optional<qvhost::Component> component;
    qvbench::LeanTerminal terminal{kComponentTerminal};
    qvbench::LeanTerminal baselineTerminal{kBaselineTerminal};
    qvbench::PeakMemory peakMemory;
    std::string error;

    bool setUp() {
        terminal.start();
        baselineTerminal.start();
        if (!library.load(QV_ADDIN_PATH)) {
            error = library.error();
            return false;
        }
        component.emplace(library, &memory, &connection);
        if (!component->start()) {
            error = "the component's set-up failed";
            return false;
        }
        qvhost::Params address{qvhost::Variant::text(u"Address"),
                               qvhost::Variant::text(std::string_view(kComponentTerminal))};
        tVariant result = qvhost::emptyVariant();
        component->callAsFunc(kSetParameter, result, address);
        qvhost::Params none(1);
        if (!component->callAsFunc(kOpen, result, none) || !qvhost::boolOf(result)) {
            error = std::string("Open found no terminal on ") + kComponentTerminal + ":9004";
            return false;
        }
        return true;
    }

    void tearDown() {
        if (component) {
            qvhost::Params none(1);
            tVariant result = qvhost::emptyVariant();
            component->callAsFunc(kClose, result, none);
            component.reset();
        }
        library.unload();
        terminal.stop();
        baselineTerminal.stop();
    }
};

Rig* rig = nullptr;

// Totals of one benchmark over its iterations.
struct Totals {
    double componentSeconds = 0;
    double baselineSeconds = 0;
    long long componentPeak = 0;
    long long baselinePeak = 0;

    void report(benchmark::State& state, std::size_t utf8Bytes, std::size_t utf16Bytes) const {
        const double n = static_cast<double>(state.iterations());
        const double mib = static_cast<double>(utf8Bytes) / kMiB;
        state.SetBytesProcessed(static_cast<int64_t>(utf8Bytes) * state.iterations());
        state.counters["ratio"] = componentSeconds / baselineSeconds;
        state.counters["MiB/s"] = mib * n / componentSeconds;
        state.counters["base_MiB/s"] = mib * n / baselineSeconds;
        state.counters["utf16_MiB"] = static_cast<double>(utf16Bytes) / kMiB;
        if (rig->peakMemory.available()) {
            state.counters["peak_MiB"] = static_cast<double>(componentPeak) / kMiB;
            state.counters["peak_x"] = static_cast<double>(componentPeak) / utf16Bytes;
            state.counters["base_peak_x"] = static_cast<double>(baselinePeak) / utf16Bytes;
        }
    }
};

// The time one step took.
template <class Step>
double timed(Step&& step) {
    const auto t0 = Clock::now();
    step();
    return seconds(Clock::now() - t0);
}

// The growth of the resident set during one step, at its highest.  Freed heap memory is given back
// to the system first, so that what the step allocates shows; that costs the step its reuse of
// memory, so these runs are kept apart from the timed ones.
template <class Step>
long long peakOf(Step&& step) {
    rig->peakMemory.reset();
    step();
    return rig->peakMemory.peak();
}

// One run of each step for the peak memory, then the timed runs, in alternating order.
template <class Component, class Baseline, class After>
Totals run(benchmark::State& state, Component&& component, Baseline&& baseline, After&& after,
           const bool& failed, const char* failure) {
    Totals totals;
    totals.componentPeak = peakOf(component);
    after();
    totals.baselinePeak = peakOf(baseline);
    bool componentFirst = true;
    for (auto _ : state) {
        if (failed) {
            state.SkipWithError(failure);
            break;
        }
        double t = 0;
        if (componentFirst) {
            t = timed(component);
            after();
            totals.baselineSeconds += timed(baseline);
        } else {
            totals.baselineSeconds += timed(baseline);
            t = timed(component);
            after();
        }
        componentFirst = !componentFirst;
        totals.componentSeconds += t;
        state.SetIterationTime(t);
    }
    if (failed && !state.error_occurred()) state.SkipWithError(failure);
    return totals;
}

void BM_UploadTable(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
    qvhost::Params params;
    std::size_t units = 0;
    {
        const std::u16string text = qvhost::utf16(qvbench::cyrillicTable(bytes));
        units = text.size();
        params = qvhost::Params{qvhost::Variant(), qvhost::Variant::text(text),
                                qvhost::Variant::text(u"regular")};
    }
    const char16_t* const hostText = params[1].pwstrVal;
    qvbench::PlainClient client;
    if (!client.connect(kBaselineTerminal)) {
        state.SkipWithError("the baseline's terminal is not reachable");
        return;
    }

    bool failed = false;
    auto component = [&] {
        const std::uint64_t before = rig->terminal.uploadedBytes();
        tVariant result = qvhost::emptyVariant();
        const bool answer = rig->component->callAsFunc(kUploadTable, result, params);
        failed = failed || !answer || !qvhost::boolOf(result) ||
                 rig->terminal.uploadedBytes() - before != bytes;
    };
    auto baseline = [&] {
        const std::unique_ptr<char[]> utf8(new char[units * 3]);
        const std::size_t n = qvbench::plainUtf16ToUtf8(hostText, units, utf8.get());
        std::uint8_t header[5];
        qvbench::putHeader(header, kUploadRegular, static_cast<std::uint32_t>(n));
        failed = failed || !client.sendAll(header, sizeof header) ||
                 !client.sendAll(utf8.get(), n) || !client.recvAll(header, sizeof header) ||
                 header[0] != kUploadRegular;
    };

    const Totals totals = run(
        state, component, baseline, [] {}, failed,
        "an upload failed or the terminal got other bytes");
    if (!failed) totals.report(state, bytes, units * 2);
}

void BM_DownloadTable(benchmark::State& state) {
    const std::size_t bytes = static_cast<std::size_t>(state.range(0)) * kMiB;
    const std::u16string expected = qvhost::utf16(qvbench::cyrillicTable(bytes));
    rig->terminal.setTable(qvbench::cyrillicTable(bytes));
    rig->baselineTerminal.setTable(qvbench::cyrillicTable(bytes));
    qvbench::PlainClient client;
    if (!client.connect(kBaselineTerminal)) {
        state.SkipWithError("the baseline's terminal is not reachable");
        return;
    }

    bool failed = false;
    bool checked = false;
    qvhost::Params params(2);
    auto component = [&] {
        tVariant result = qvhost::emptyVariant();
        const bool answer = rig->component->callAsFunc(kDownloadTable, result, params);
        failed = failed || !answer || !qvhost::boolOf(result);
    };
    // The text handed to the host belongs to it: checked once, then given back.
    auto takeText = [&] {
        tVariant& text = params[1];
        if (!checked) {
            failed = failed || text.vt != VTYPE_PWSTR || text.wstrLen != expected.size() ||
                     std::memcmp(text.pwstrVal, expected.data(), expected.size() * 2) != 0;
            checked = true;
        }
        void* block = text.pwstrVal;
        rig->memory.FreeMemory(&block);
        params[1] = qvhost::emptyVariant();
    };
    auto baseline = [&] {
        std::uint8_t header[12];
        qvbench::putHeader(header, kDownload, 7);
        std::memcpy(header + 5, "Default", 7);
        if (!client.sendAll(header, sizeof header) || !client.recvAll(header, 5) ||
            header[0] != kDownload) {
            failed = true;
            return;
        }
        const std::size_t n = qvbench::headerLength(header);
        const std::unique_ptr<char[]> utf8(new char[n]);
        const std::unique_ptr<char16_t[]> text(new char16_t[n]);
        failed = failed || !client.recvAll(utf8.get(), n) ||
                 qvbench::plainUtf8ToUtf16(utf8.get(), n, text.get()) != expected.size();
    };

    const Totals totals =
        run(state, component, baseline, takeText, failed, "a download failed or gave another text");
    if (!failed) totals.report(state, bytes, expected.size() * 2);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("MiB")->Arg(1)->Arg(10)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond);
    b->MinTime(2.0);
}

constexpr double kRatioTarget = 1.5;
constexpr double kPeakTarget = 3.0;

// The figures of every run in one table, and whether they meet the targets.
void printSummary(const std::vector<benchmark::BenchmarkReporter::Run>& runs) {
    using R = qvbench::KeepingReporter;
    std::printf(
        "\nUploadTable and DownloadTable through the test host, beside the baseline (a plain "
        "socket\nmoving the same bytes and one conversion pass); times per call, MiB of "
        "UTF-8 per second;\npeak: the highest growth of the resident set during a call.\n\n");
    std::printf("%-14s %8s %9s %10s %10s %6s %8s %8s %9s %7s %7s\n", "operation", "UTF-8", "UTF-16",
                "component", "baseline", "ratio", "MiB/s", "base", "peak", "peak/", "base");
    std::printf("%-14s %8s %9s %10s %10s %6s %8s %8s %9s %7s %7s\n", "", "MiB", "MiB", "ms", "ms",
                "", "", "MiB/s", "MiB", "UTF-16", "peak/");
    int missed = 0;
    for (const auto& run : runs) {
        if (run.error_occurred) {
            std::printf("%-14s %s: %s\n", run.run_name.function_name.c_str(),
                        run.run_name.args.c_str(), run.error_message.c_str());
            ++missed;
            continue;
        }
        const double ratio = R::counter(run, "ratio");
        const double peakX = R::counter(run, "peak_x");
        const double time = run.GetAdjustedRealTime();
        const std::string& args = run.run_name.args;  // "MiB:10"
        std::printf("%-14s %8s %9.1f %10.2f %10.2f %6.2f %8.0f %8.0f %9.1f %7.2f %7.2f\n",
                    run.run_name.function_name.substr(3).c_str(),
                    args.substr(args.find(':') + 1).c_str(), R::counter(run, "utf16_MiB"), time,
                    time / ratio, ratio, R::counter(run, "MiB/s"), R::counter(run, "base_MiB/s"),
                    R::counter(run, "peak_MiB"), peakX, R::counter(run, "base_peak_x"));
        if (!(ratio <= kRatioTarget) || !(peakX <= kPeakTarget || std::isnan(peakX))) ++missed;
    }
    std::printf("\ntargets: ratio at most %.1f, peak at most %.0f times the UTF-16 size: %s\n",
                kRatioTarget, kPeakTarget, missed == 0 ? "met by every run" : "MISSED by some run");
}

BENCHMARK(BM_UploadTable)->Apply(sizes);
BENCHMARK(BM_DownloadTable)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
    // The component's Done runs the bridge program: the stand-in, told to succeed and to record
    // nothing.
    const std::string path = std::string(QV_FAKEADB_DIR) + ":" +
                             (std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    ::setenv("PATH", path.c_str(), 1);
    ::unsetenv("QVADB_RECORD");
    ::setenv("QVADB_STATUS", "0", 1);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Rig theRig;
    rig = &theRig;
    bool ready = false;
    try {
        ready = theRig.setUp();
    } catch (const std::exception& e) {
        theRig.error = e.what();
    }
    if (!ready) {
        std::cerr << "qv_bench_driver: " << theRig.error << "\n";
        theRig.tearDown();
        return 1;
    }
    if (!theRig.peakMemory.available()) {
        std::cerr << "qv_bench_driver: /proc/self/clear_refs is not writable: no peak memory\n";
    }
    qvbench::KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    theRig.tearDown();
    rig = nullptr;
    printSummary(reporter.runs());
    return 0;
}
