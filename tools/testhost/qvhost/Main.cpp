// qvhost: loads the add-in the way the platform does and runs its methods from the command line.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Platform.h"
#if defined(_WIN32)
#include <shellapi.h>
#endif

#include "qvhost/TestHost.h"

namespace {

using qvhost::Params;
using qvhost::Variant;

// Exit statuses that run and mainJob return. An unreadable "@FILE" parameter and an unreadable
// main-job table also give kExitUsage, and a library that fails to load gives kExitNoComponent.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoComponent = 3;

// The help text. run prints it to standard output and returns kExitOk when "--help" or "-h"
// appears anywhere among the arguments, even after the command.
const char kUsage[] =
    R"(usage: qvhost <library> [options] <command> ...

Loads the add-in library, creates its component the way the platform does
(SetPlatformCapabilities, GetClassNames, GetClassObject, Init, setMemManager,
GetInfo, RegisterExtensionAs, SetLocale) and runs methods through CallAsFunc.

Commands:
  call [options] <Method> [param...]
      Runs one method, named in English or Russian (looked up with FindMethod).
  run [options] <Method> [param...] [-- <Method> [param...]]...
      Runs several methods in sequence, separated by "--", on one component.
      Example: qvhost lib.so run SetParameter Address 127.0.0.1 -- Open -- DeviceTest
  main-job --address A (--table FILE | --sample) [--parts N]
      SetParameter Address, Open, DeviceTest, Open again (DeviceTest leaves the
      link closed), UploadTable, DownloadTable, ClearTable, GetLastError, Close.
      The table is uploaded in mode "regular"; with --parts N (N >= 2) its lines
      are split into N parts sent as "first", then "last" for each further part.
      --sample uploads a built-in table in Russian.
  methods
      Lists the method table: number, English and Russian names, parameters.

Options (before the method name):
  --address A   run SetParameter Address A first; with call and run, Open is run
                before UploadTable, DownloadTable, DownloadTableEx and ClearTable
                whenever the link is not known to be open
  --locale L    the locale handed to SetLocale (default ru_RU)
  --proc        call methods through CallAsProc (no result value)
  --help        this text

Parameters are UTF-8 texts, handed over as wide texts (type 22); a method gets
as many parameters as GetNParams says, the ones not given as empty variants.
"@FILE" hands over the content of the UTF-8 file FILE, "@@text" the text "@text".

After each call the result and every parameter are printed; when the call
failed or its result is false, GetLastError's code and text follow.

Exit status: 0 every call succeeded (it returned true and its result was not
false), 1 a call failed, 2 wrong usage, 3 the library or its component could not
be made.
)";

// A tab-separated table with one header line and six item lines, each ending in "\n". splitTable
// therefore sees seven lines, and --parts can cut it into at most seven pieces.
const char kSampleTable[] =
    "Код\tНаименование\tЕдиница\tКоличество\tЦена\n"
    "000001\tМолоко «Домик в деревне» 3,2%\tшт\t12\t89,90\n"
    "000002\tХлеб Бородинский нарезной\tшт\t20\t54,00\n"
    "000003\tСыр Российский\tкг\t3,5\t640,00\n"
    "000004\tЯблоки Голден\tкг\t15\t129,00\n"
    "000005\tВода питьевая 1,5 л\tшт\t48\t39,50\n"
    "000006\tЧай чёрный листовой\tуп\t10\t215,00\n";

// Filled by both parseOptions passes, before and after the command word. An absent address means
// no SetParameter step and no automatic Open. parts stays 1 unless --parts is given, so by default
// the table is uploaded once in mode "regular".
struct Options {
    std::optional<std::string> address;
    std::u16string locale = u"ru_RU";
    bool proc = false;
    std::optional<std::string> tableFile;
    bool sample = false;
    int parts = 1;
};

// One method to run: the name as typed (English or Russian) and its parameters as UTF-8 texts,
// with the "@FILE" and "@@text" forms already resolved by paramText.
struct Call {
    std::string method;
    std::vector<std::string> params;
};

// Reads in binary mode, so the bytes and line ends reach the method as they are in the file. When
// the file cannot be opened, content is left untouched and the answer is false.
bool readFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Resolves "@FILE" and "@@text"; false when the file cannot be read.
bool paramText(const std::string& word, std::string& text) {
    // "@@" is tested before "@", or "@@x" would be taken as the file "@x". substr(1) drops only
    // the first "@", so "@@x" becomes the text "@x".
    if (word.rfind("@@", 0) == 0) {
        text = word.substr(1);
        return true;
    }
    if (word.rfind('@', 0) == 0) {
        if (readFile(word.substr(1), text)) return true;
        std::cerr << "qvhost: cannot read " << word.substr(1) << "\n";
        return false;
    }
    // Any word without a leading "@" passes unchanged, including the empty word.
    text = word;
    return true;
}

// Drives one component and prints every call.
class Runner {
public:
    // options_ is kept by reference, so the Options must outlive the Runner. memory_ and
    // connection_ are declared before component_: they are built before it and destroyed after it,
    // so the component can still reach them while it is torn down.
    Runner(qvhost::Library& library, const Options& options)
        : options_(options), component_(library, &memory_, &connection_) {}

    // A false from the set-up calls is only a warning. start fails only when GetClassObject made
    // no object, and the caller then exits with kExitNoComponent.
    bool start() {
        qvhost::HostSetup setup;
        setup.locale = options_.locale;
        const bool good = component_.start(setup);
        if (!component_.alive()) {
            std::cerr << "qvhost: GetClassObject answered " << component_.createAnswer()
                      << " and made no object\n";
            return false;
        }
        const qvhost::SetupAnswers& a = component_.answers();
        std::cout << "component " << className() << ": GetInfo " << a.info.value_or(0)
                  << ", registered as "
                  << (a.registeredName ? qvhost::utf8(*a.registeredName) : "(null)") << "\n";
        if (!good) std::cout << "warning: a set-up call answered false\n";
        return true;
    }

    std::string className() {
        // Prints the whole class-name list as the library gives it, up to its zero unit: for the
        // fake add-in that is "FakeAddIn|Second", separators included.
        const auto names = qvhost::hostText(component_.library().GetClassNames());
        return qvhost::utf8(names);
    }

    // Runs one method with UTF-8 text parameters; true when it succeeded.
    bool call(const std::string& method, const std::vector<std::string>& texts) {
        std::cout << "\n";
        // The name is looked up from its UTF-8 form. A negative number means no such method, and
        // then no call is made.
        const long num = component_.findMethod(std::string_view(method));
        if (num < 0) {
            std::cout << method << ": FindMethod answered " << num << " (no such method)\n";
            return false;
        }
        // The English alias (alias 0) is used for the printout and for every name comparison
        // below. When GetMethodName gives null, the name as typed is used instead. So "call Эхо"
        // prints "Echo (0)" and still counts as a table method when its English name is one.
        const std::string english = englishName(num, method);
        // Open runs first only when --address was given, the method is a table method and the link
        // is not believed open. The nested call updates linkOpen_ through track. The table method
        // runs even if that Open failed.
        if (options_.address && isTableMethod(english) && !linkOpen_) {
            std::cout << "(the link is not open: Open first)\n";
            call("Open", {});
            std::cout << "\n";
        }
        // Passing more texts than GetNParams reports is refused without any call. Passing fewer is
        // allowed: Params(count) makes count empty records, and only the first texts.size() are
        // replaced. With a count of 0, params.data() is null.
        const long count = component_.nParams(num);
        if (static_cast<long>(texts.size()) > count) {
            std::cout << method << " takes " << count << " parameter(s), " << texts.size()
                      << " given\n";
            return false;
        }
        Params params(static_cast<std::size_t>(count));
        for (std::size_t i = 0; i < texts.size(); ++i) {
            params.set(i, Variant::text(std::string_view(texts[i])));
        }
        // result starts empty, so a method that never writes it is printed as "empty".
        tVariant result = qvhost::emptyVariant();
        // With --proc the method runs through CallAsProc and no result record is passed. The
        // result line below is then left out, and the check at good looks only at the answer.
        const bool answer = options_.proc ? component_.callAsProc(num, params)
                                          : component_.callAsFunc(num, result, params);
        std::cout << english << " (" << num << "): " << (options_.proc ? "CallAsProc " : "CallAsFunc ")
                  << (answer ? "true" : "false") << "\n";
        if (!options_.proc) std::cout << "  result: " << qvhost::describe(result) << "\n";
        for (std::size_t i = 0; i < params.size(); ++i) {
            std::cout << "  [" << i << "]: " << qvhost::describe(params[i]) << "\n";
        }
        // A call counts as good when it answered true and, through CallAsFunc, its result is not
        // bool false. Example: Flag "no" answers true with result bool false, so it fails and the
        // exit status becomes 1.
        const bool good = answer && !(!options_.proc && result.vt == VTYPE_BOOL && !result.bVal);
        track(english, good);
        // GetLastError is left out here, so a failing GetLastError is not followed by another
        // GetLastError call.
        if (!good && english != "GetLastError") printLastError();
        return good;
    }

private:
    // The English names are compared, and call passes the name from englishName, so a method typed
    // in Russian is matched here too.
    static bool isTableMethod(const std::string& english) {
        return english == "UploadTable" || english == "DownloadTable" ||
               english == "DownloadTableEx" || english == "ClearTable";
    }

    std::string englishName(long num, const std::string& fallback) {
        const auto name = component_.methodName(num, 0);
        return name ? qvhost::utf8(*name) : fallback;
    }

    // What the link is believed to be after a call: Open opens it, Close and DeviceTest leave it
    // closed, a failed table request closes it.
    void track(const std::string& english, bool good) {
        // Open sets the flag to its own outcome. Close and DeviceTest clear it whatever they
        // answered. A failed table method clears it, so the next table method opens the link
        // again. Every other method leaves the flag as it was.
        if (english == "Open") linkOpen_ = good;
        if (english == "Close" || english == "DeviceTest") linkOpen_ = false;
        if (isTableMethod(english) && !good) linkOpen_ = false;
    }

    // Looks GetLastError up by its English name and prints nothing when the add-in has none. The
    // result and only the first parameter are printed. Neither its outcome nor the link flag is
    // affected.
    void printLastError() {
        const long num = component_.findMethod(std::u16string_view(u"GetLastError"));
        if (num < 0) return;
        Params params(static_cast<std::size_t>(component_.nParams(num)));
        tVariant result = qvhost::emptyVariant();
        const bool answer = component_.callAsFunc(num, result, params);
        std::cout << "  GetLastError: " << (answer ? "" : "(call false) ")
                  << qvhost::describe(result);
        if (params.size() > 0) std::cout << ", " << qvhost::describe(params[0]);
        std::cout << "\n";
    }

    const Options& options_;
    qvhost::MemoryManager memory_;
    qvhost::Connection connection_;
    qvhost::Component component_;
    // Starts false, so with --address the first table method is always preceded by Open.
    bool linkOpen_ = false;
};

// Writes to standard error and returns kExitUsage, so callers can return its value directly.
int usage(const std::string& why) {
    std::cerr << "qvhost: " << why << "\n(qvhost --help shows the usage)\n";
    return kExitUsage;
}

// Parses the options at args[i...] that come before a method name; false on a bad option.
bool parseOptions(const std::vector<std::string>& args, std::size_t& i, Options& o,
                  std::string& error) {
    // Stops at the first word that does not start with "--", or at a bare "--", which is run's
    // separator, and leaves i on that word. "--help" never reaches the loop, because run has
    // already acted on it.
    for (; i < args.size() && args[i].rfind("--", 0) == 0 && args[i] != "--"; ++i) {
        const std::string& a = args[i];
        // An option that needs a value but comes last gets the "unknown option or missing value"
        // message. Any next word is taken as the value, even one starting with "--".
        const bool hasValue = i + 1 < args.size();
        if (a == "--address" && hasValue) {
            o.address = args[++i];
        } else if (a == "--locale" && hasValue) {
            o.locale = qvhost::utf16(args[++i]);
        } else if (a == "--table" && hasValue) {
            o.tableFile = args[++i];
        } else if (a == "--parts" && hasValue) {
            // atoi gives 0 for text that is not a number, so "--parts x" is refused here. "3x"
            // reads as 3.
            o.parts = std::atoi(args[++i].c_str());
            if (o.parts < 1) {
                error = "--parts needs a number of 1 or more";
                return false;
            }
        } else if (a == "--sample") {
            o.sample = true;
        } else if (a == "--proc") {
            o.proc = true;
        } else {
            error = "unknown option or missing value: " + a;
            return false;
        }
    }
    return true;
}

// The table's lines split into `parts` texts of whole lines (fewer when it has fewer lines).
std::vector<std::string> splitTable(const std::string& table, int parts) {
    // Each line gets "\n" appended again, so a last line without a line end gains one, while "\r"
    // before a "\n" stays in the line. With parts of 1 or at most one line, the table comes back
    // unchanged as a single text. An empty table gives one empty text.
    std::vector<std::string> lines;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    if (parts <= 1 || lines.size() <= 1) return {table};
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(parts), lines.size());
    std::vector<std::string> out(n);
    for (std::size_t i = 0; i < lines.size(); ++i) out[i * n / lines.size()] += lines[i];
    return out;
}

// Every step runs even after earlier failures. Success means all steps succeeded. With one part
// the job has nine steps; the sample table with --parts 3 gives eleven.
int mainJob(Runner& runner, const Options& o) {
    std::string table;
    if (o.sample) {
        table = kSampleTable;
    } else if (!readFile(*o.tableFile, table)) {
        std::cerr << "qvhost: cannot read " << *o.tableFile << "\n";
        return kExitUsage;
    }
    // run has already refused main-job without --address, so address holds a value here. The
    // second Open is there because DeviceTest is tracked as leaving the link closed.
    std::vector<Call> calls{{"SetParameter", {"Address", *o.address}},
                            {"Open", {}},
                            {"DeviceTest", {}},
                            {"Open", {}}};
    const std::vector<std::string> parts = splitTable(table, o.parts);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // A single part goes up as "regular". With several parts, the first goes as "first" and
        // every later part as "last", as the help text describes.
        const char* mode = parts.size() == 1 ? "regular" : (i == 0 ? "first" : "last");
        // The first parameter is an empty text: a wide text of length 0, not an empty record.
        calls.push_back({"UploadTable", {"", parts[i], mode}});
    }
    calls.push_back({"DownloadTable", {}});
    calls.push_back({"ClearTable", {}});
    calls.push_back({"GetLastError", {}});
    calls.push_back({"Close", {}});
    // Holds one entry per failed step, so a method that fails twice, such as Open, is listed
    // twice.
    std::vector<std::string> failed;
    for (const Call& c : calls) {
        if (!runner.call(c.method, c.params)) failed.push_back(c.method);
    }
    std::cout << "\nmain-job: ";
    if (failed.empty()) {
        std::cout << "all " << calls.size() << " steps succeeded\n";
        return kExitOk;
    }
    std::cout << failed.size() << " of " << calls.size() << " steps failed:";
    for (const std::string& f : failed) std::cout << " " << f;
    std::cout << "\n";
    return kExitFailed;
}

// Alias 0 gives the English name and alias 1 the Russian one. A null name is shown as "(null)".
// Uses the component directly, without Runner's printing.
void listMethods(qvhost::Component& component) {
    const long n = component.nMethods();
    std::cout << n << " methods\n";
    for (long i = 0; i < n; ++i) {
        const auto en = component.methodName(i, 0);
        const auto ru = component.methodName(i, 1);
        std::cout << "  " << i << "  " << (en ? qvhost::utf8(*en) : "(null)") << " / "
                  << (ru ? qvhost::utf8(*ru) : "(null)") << "  params " << component.nParams(i)
                  << (component.hasRetVal(i) ? ", returns a value" : "") << "\n";
    }
}

// "--help" is looked for among all arguments before anything else, so it wins even with no library
// named or when it sits among method parameters.
int run(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return kExitOk;
        }
    }
    // At least a library path and a command word are needed before any option is read.
    if (args.size() < 2) return usage("a library and a command are needed");
    const std::string& path = args[0];
    Options o;
    std::string error;
    std::size_t i = 1;
    // Options are parsed before and after the command word into the same Options. So "lib --locale
    // de_DE call Calls" and "lib call --locale de_DE Calls" mean the same.
    if (!parseOptions(args, i, o, error)) return usage(error);
    if (i >= args.size()) return usage("no command");
    const std::string command = args[i++];
    if (!parseOptions(args, i, o, error)) return usage(error);

    std::vector<Call> calls;
    // Options end at the method name, so any later word, even one starting with "--", is a
    // parameter. With "call", a bare "--" is also just a parameter text; only "run" treats it as a
    // separator.
    if (command == "call" || command == "run") {
        if (i >= args.size()) return usage("no method named");
        calls.push_back({args[i++], {}});
        for (; i < args.size(); ++i) {
            if (args[i] == "--" && command == "run") {
                if (i + 1 >= args.size()) return usage("no method after --");
                calls.push_back({args[++i], {}});
            } else {
                std::string text;
                if (!paramText(args[i], text)) return kExitUsage;
                calls.back().params.push_back(text);
            }
        }
    } else if (command == "main-job") {
        if (i < args.size()) return usage("unexpected argument: " + args[i]);
        if (!o.address) return usage("main-job needs --address");
        // Exactly one table source is required: equal flags mean both were given or neither was.
        if (o.sample == o.tableFile.has_value()) return usage("main-job needs --table FILE or --sample");
    } else if (command == "methods") {
        if (i < args.size()) return usage("unexpected argument: " + args[i]);
    } else {
        return usage("unknown command: " + command);
    }

    // The library is loaded only after all arguments are checked, so wrong usage gives status 2
    // without touching the library.
    qvhost::Library library;
    if (!library.load(path)) {
        std::cerr << "qvhost: " << library.error() << "\n";
        return kExitNoComponent;
    }
    // The listing uses a bare Component with its default start, so --locale and --address have no
    // effect here. memory and connection are declared first, so they outlive the component.
    if (command == "methods") {
        qvhost::MemoryManager memory;
        qvhost::Connection connection;
        qvhost::Component component(library, &memory, &connection);
        if (!component.start()) return kExitNoComponent;
        listMethods(component);
        return kExitOk;
    }
    Runner runner(library, o);
    // When GetClassObject made no object, nothing is run and the status is kExitNoComponent.
    if (!runner.start()) return kExitNoComponent;
    if (command == "main-job") return mainJob(runner, o);
    int status = kExitOk;
    // SetParameter Address runs before the named methods. If it fails, the status becomes 1, but
    // the methods still run.
    if (o.address && !runner.call("SetParameter", {"Address", *o.address})) status = kExitFailed;
    // Every call runs even after an earlier failure. The status is 1 if any call failed.
    for (const Call& c : calls) {
        if (!runner.call(c.method, c.params)) status = kExitFailed;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
#if defined(_WIN32)
    // The narrow arguments are in the ANSI code page; take the wide ones and use UTF-8 inside.
    (void)argc;
    (void)argv;
    // The wide command line is split by the system. k starts at 1 to skip the program name. If the
    // split fails, args stays empty and run reports the usage error. wchar_t is 16 bits on
    // Windows, which makes the cast to char16_t valid.
    int wargc = 0;
    LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &wargc);
    for (int k = 1; wargv && k < wargc; ++k) {
        args.push_back(qvhost::utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wargv[k]))));
    }
    if (wargv) ::LocalFree(wargv);
    ::SetConsoleOutputCP(CP_UTF8);
#else
    // Elsewhere the argument bytes are passed on as they are and read as UTF-8.
    for (int k = 1; k < argc; ++k) args.emplace_back(argv[k]);
#endif
    const int status = run(args);
    std::cout.flush();
    return status;
}
