// The parameter arrays a host may pass to CallAsFunc and CallAsProc.
//
// Each input makes a fresh component, sets it up and makes a run of calls, all as the input says:
// - byte 0, the set-up: bits 0-1 the memory manager (0 gives, 1 gives byte 1's count of blocks and
//   then refuses, 2 refuses all, 3 none at all), bit 2 a connection object, bits 3-4 the locale
//   (none, "ru_RU", "en_US", "C");
// - then up to 16 calls: a method byte (below 0xE0 a method number modulo 14, else one of
//   kOddNumbers), a flags byte (bit 0 CallAsProc, bit 1 no result variant, bits 2-3 the count: the
//   declared one, one less, the next byte, or 0 with no array), and each parameter (makeParam).
// The harness keeps the host's side of the contract: the array has exactly the count of variants
// it passes, and a text variant points to units of the harness's own with at least its length and
// a zero unit after them.  Every other type code carries a pointer that would fault if it were
// read as text.  No terminal is reachable: the address is 127.0.0.78, where nothing listens, and
// every other connect is refused by the seams (Seams.h), so the methods that need the link fail at
// once.
//
// Checked after each call: no crash, leak or sanitizer report; the component writes only booleans,
// 64-bit integers and texts, each text a well-formed block of the host's memory manager (or a null
// pointer with length 0), which the host then frees; it asks for blocks into null pointers only,
// frees nothing it was not given and keeps no block it did not hand over; a number without a method
// fails with the result true; GetVersion gives "2.67"; Open and DeviceTest never report a link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AddInNative.h"
#include "Host.h"
#include "Reference.h"
#include "Seams.h"
#include "qvhost/Connection.h"
#include "qvhost/MemoryManager.h"
#include "qvhost/Variant.h"

using qvfuzz::hex;

namespace {

constexpr uint32_t kNobodyAddress = 0x7F00004Eu;  // 127.0.0.78
constexpr uint16_t kPort = 9004;
constexpr size_t kMaxCalls = 16;
constexpr long kMaxCount = 12;
// Not a canonical address: reading through it faults at once.
constexpr uintptr_t kPoison = 0xDEAD00000000BEE0u;

const long kOddNumbers[] = {-1,       9,        14,      15,      100,         -14,
                            LONG_MIN, LONG_MAX, INT_MIN, INT_MAX, 0x100000000L};
const char16_t* const kLocales[] = {nullptr, u"ru_RU", u"en_US", u"C"};

// Reads the input from the front; an exhausted input reads as zero bytes.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : p(data), end(data + size) {}
    bool more() const { return p < end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    uint32_t word() {
        uint32_t w = 0;
        for (int i = 0; i < 4; ++i)
            w |= uint32_t{byte()} << (8 * i);
        return w;
    }

private:
    const uint8_t* p;
    const uint8_t* end;
};

bool noSuchMethod(long num) {
    return num < 0 || num > 13 || num == 9;
}

// The texts the parameters of one call point to, each exactly as long as the variant may be read:
// its units and one zero unit, nothing after them.
struct Texts {
    std::vector<std::unique_ptr<char16_t[]>> buffers;

    void put(tVariant& v, const std::u16string& units, uint32_t lengthField) {
        buffers.emplace_back(new char16_t[units.size() + 1]);
        char16_t* buffer = buffers.back().get();
        std::memcpy(buffer, units.data(), units.size() * 2);
        buffer[units.size()] = 0;
        v.vt = VTYPE_PWSTR;
        v.pwstrVal = buffer;
        v.wstrLen = lengthField;
    }
};

// One parameter: a byte for cbElements, then a type byte t.  t % 32 is the type code, where 22 and
// 25..31 make a text, whose form is t / 32: 0 and 5..7 a count byte (modulo 64) and that many
// bytes, each widened to a unit; 1 a count byte (modulo 32) and that many raw units (two bytes
// each, little-endian); 2 a null pointer with the next byte as its length; 3 as 0 with a length
// field shorter than the text; 4 as 0 with a length field of 0.  Any other type code takes a
// byte for its poisoned pointer and four for its length field.
void makeParam(Reader& in, Texts& texts, tVariant& v) {
    std::memset(&v, 0, sizeof v);
    v.cbElements = in.byte();
    const uint8_t t = in.byte();
    const unsigned code = t % 32;
    if (code != VTYPE_PWSTR && code < 25) {
        v.vt = static_cast<uint16_t>(code);
        v.pwstrVal = reinterpret_cast<WCHAR_T*>(kPoison | (uintptr_t{in.byte()} << 16));
        v.wstrLen = in.word();
        return;
    }
    const unsigned form = t / 32;
    std::u16string units;
    if (form == 1) {
        const unsigned n = in.byte() % 32;
        for (unsigned i = 0; i < n; ++i) {
            const unsigned low = in.byte();
            units.push_back(static_cast<char16_t>(low | (in.byte() << 8)));
        }
    } else if (form != 2) {
        const unsigned n = in.byte() % 64;
        for (unsigned i = 0; i < n; ++i)
            units.push_back(in.byte());
    }
    const auto size = static_cast<uint32_t>(units.size());
    switch (form) {
        case 2:
            v.vt = VTYPE_PWSTR;
            v.pwstrVal = nullptr;
            v.wstrLen = in.byte();
            break;
        case 3:
            texts.put(v, units, size - in.byte() % (size + 1));
            break;
        case 4:
            texts.put(v, units, 0);
            break;
        default:
            texts.put(v, units, size);
            break;
    }
}

// A value the component wrote: a boolean, a 64-bit integer or a well-formed host text, whose block
// the host takes over.  The text, or empty.
std::u16string takeWritten(qvhost::MemoryManager& mm, tVariant& v, const char* what, long num) {
    FUZZ_CHECK(v.vt == VTYPE_BOOL || v.vt == VTYPE_I8 || v.vt == VTYPE_PWSTR,
               "method %ld wrote type code %u into %s", num, unsigned{v.vt}, what);
    return v.vt == VTYPE_PWSTR ? qvfuzz::takeText(mm, v, what) : std::u16string();
}

void nothingListens() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    address.sin_addr.s_addr = htonl(kNobodyAddress);
    const bool reached = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    if (reached) {
        std::fprintf(stderr,
                     "fuzz_call_params: something listens on 127.0.0.78:%u; the target "
                     "needs that address unreachable\n",
                     kPort);
        std::exit(2);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    nothingListens();
    qvfuzz::seams::checkLogRedirected();
    qvfuzz::seams::allowPeer(kNobodyAddress, kPort);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Reader in(data, size);
    const uint8_t setup = in.byte();
    const uint8_t blocks = in.byte();
    const unsigned memoryMode = setup & 3u;

    qvhost::MemoryManager mm;
    qvhost::Connection connection;
    if (memoryMode == 1)
        mm.refuseAfter(blocks);
    else if (memoryMode == 2)
        mm.refuseAll(true);
    auto* component = new CAddInNative;
    component->Init((setup & 4u) != 0 ? &connection : nullptr);
    component->setMemManager(memoryMode == 3 ? nullptr : &mm);
    if (const char16_t* locale = kLocales[(setup >> 3) & 3u])
        component->SetLocale(locale);
    {
        tVariant result{};
        qvhost::Params address = qvhost::Params::texts({u"Address", u"127.0.0.78"});
        FUZZ_CHECK(component->CallAsFunc(4, &result, address.data(), address.count()),
                   "SetParameter Address failed");
    }

    for (size_t calls = 0; calls < kMaxCalls && in.more(); ++calls) {
        const uint8_t m = in.byte();
        const long num = m < 0xE0 ? m % 14 : kOddNumbers[(m - 0xE0) % std::size(kOddNumbers)];
        const uint8_t flags = in.byte();
        const bool asProc = (flags & 1u) != 0;
        const bool nullResult = (flags & 2u) != 0;
        const long declared = component->GetNParams(num);
        long count = declared;
        bool nullParams = false;
        switch ((flags >> 2) & 3u) {
            case 1:
                count = declared - 1;
                break;
            case 2:
                count = static_cast<int8_t>(in.byte()) % (kMaxCount + 1);
                break;
            case 3:
                count = 0;
                nullParams = true;
                break;
            default:
                break;
        }
        // An array of exactly count variants (none for a count of 0 or less).
        const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
        Texts texts;
        std::unique_ptr<tVariant[]> array(new tVariant[n]);
        for (size_t i = 0; i < n; ++i)
            makeParam(in, texts, array[i]);
        const std::vector<tVariant> before(array.get(), array.get() + n);
        tVariant* passed = nullParams ? nullptr : array.get();

        // Blocks the host holds before the call.  Only a call without a result variant may add
        // one: the text result of a function called that way has nowhere to go.
        const size_t held = mm.outstanding();
        tVariant result;
        std::memset(&result, 0x5A, sizeof result);
        bool answer;
        if (asProc)
            answer = component->CallAsProc(num, passed, count);
        else
            answer = component->CallAsFunc(num, nullResult ? nullptr : &result, passed, count);

        const bool seen = !asProc && !nullResult;
        if (noSuchMethod(num)) {
            FUZZ_CHECK(!answer, "method number %ld answered true", num);
            FUZZ_CHECK(!seen || (result.vt == VTYPE_BOOL && result.bVal),
                       "method number %ld changed the result's true", num);
        }
        if (seen) {
            const bool isText = result.vt == VTYPE_PWSTR;
            const std::u16string text = takeWritten(mm, result, "the result", num);
            if (num == 0 && answer)
                FUZZ_CHECK(isText && text == u"2.67", "GetVersion is not 2.67");
            if ((num == 5 || num == 7) && answer)
                FUZZ_CHECK(result.vt == VTYPE_BOOL && !result.bVal,
                           "method %ld reports a link that cannot exist", num);
        }
        for (size_t i = 0; i < n; ++i) {
            if (std::memcmp(&array[i], &before[i], sizeof(tVariant)) != 0) {
                char what[48];
                std::snprintf(what, sizeof what, "parameter [%zu]", i);
                takeWritten(mm, array[i], what, num);
            }
        }
        qvfuzz::checkMemoryRules(mm);
        FUZZ_CHECK(nullResult || mm.outstanding() == held,
                   "method %ld kept %zu blocks of host memory", num, mm.outstanding() - held);
    }

    delete component;
    return 0;
}
