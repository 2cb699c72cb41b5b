// Frames of the terminal protocol, the simulator's actions and their command-line form.
#include "TerminalSim.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <stdexcept>

namespace termsim {

Bytes toBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

std::string toText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void putBE32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// The inverse of putBE32. It reads four bytes, so the caller must have at least four.
std::uint32_t getBE32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

// The length field is taken from the data's size, so make always gives a consistent frame. The
// cast keeps the low 32 bits.
Frame Frame::make(std::uint8_t code, Bytes data) {
    const auto length = static_cast<std::uint32_t>(data.size());
    return Frame{code, length, std::move(data)};
}

// The header is one code byte followed by the big-endian length field. The stored `length` is
// written, not data.size(), so a frame that was built with a different length encodes that length
// as it is.
Bytes Frame::encode() const {
    Bytes out(kHeaderSize + data.size());
    out[0] = code;
    putBE32(out.data() + 1, length);
    std::copy(data.begin(), data.end(), out.begin() + kHeaderSize);
    return out;
}

// A header alone, with any length field, for frames whose declared data is never sent.
Bytes encodeHeader(std::uint8_t code, std::uint32_t length) {
    Bytes out(kHeaderSize);
    out[0] = code;
    putBE32(out.data() + 1, length);
    return out;
}

Bytes encodeFrame(std::uint8_t code, const Bytes& data) { return Frame::make(code, data).encode(); }

// A wait frame is a header with no data after it, whatever its length field says.
Bytes encodeWait(std::uint32_t lengthField) { return encodeHeader(kWait, lengthField); }

// The 4 bytes of the terminal code always follow the header, whatever lengthField claims. The
// script form uses 4 when no length is given.
Bytes encodeError(std::uint32_t terminalCode, std::uint32_t lengthField) {
    Bytes out = encodeHeader(kError, lengthField);
    out.resize(kHeaderSize + 4);
    putBE32(out.data() + kHeaderSize, terminalCode);
    return out;
}

// Bytes that next() already consumed are dropped before new bytes are appended. The buffer then
// holds only unread bytes, and offset_ is the index of the first of them.
void FrameReader::feed(const std::uint8_t* bytes, std::size_t count) {
    if (offset_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes, bytes + count);
}

// Gives nothing, and consumes nothing, until the header and all the data it declares are buffered.
// A later feed can then complete the frame. Example: a declared length of 3 with 7 bytes pending
// (the header plus 2) waits for one more byte.
std::optional<Frame> FrameReader::next() {
    if (pending() < kHeaderSize) {
        return std::nullopt;
    }
    const std::uint8_t* head = buffer_.data() + offset_;
    const std::uint32_t length = getBE32(head + 1);
    // Comparing the remainder against `length`, instead of adding the header size to `length`,
    // keeps a length near 2^32 from wrapping around in the sum.
    if (pending() - kHeaderSize < length) {
        return std::nullopt;
    }
    Frame frame{head[0], length, Bytes(head + kHeaderSize, head + kHeaderSize + length)};
    offset_ += kHeaderSize + length;
    return frame;
}

// Bytes of a trailing incomplete frame are not parsed. Their count goes to *rest when rest is
// given.
std::vector<Frame> parseFrames(const Bytes& stream, std::size_t* rest) {
    FrameReader reader;
    reader.feed(stream.data(), stream.size());
    std::vector<Frame> frames;
    while (auto frame = reader.next()) {
        frames.push_back(std::move(*frame));
    }
    if (rest) {
        *rest = reader.pending();
    }
    return frames;
}

Action Action::normal() { return Action{}; }

Action Action::error(std::uint32_t terminalCode, std::uint32_t lengthField) {
    return Action{.kind = Kind::Error, .value = terminalCode, .length = lengthField};
}

Action Action::reply(std::uint8_t code, Bytes data) {
    return Action{.kind = Kind::Reply, .code = code, .data = std::move(data)};
}

// echo is a Reply that keeps the default code of Action and sets only its data.
Action Action::echo(Bytes data) { return Action{.kind = Kind::Reply, .data = std::move(data)}; }

Action Action::truncated(std::uint32_t declaredLength, Bytes sentData) {
    return Action{.kind = Kind::Truncated, .length = declaredLength, .data = std::move(sentData)};
}

// The count is kept below the header size, so the header sent is never whole. A request for more
// gives one byte fewer than a full header.
Action Action::shortHeader(std::size_t headerBytes, std::uint32_t lengthField) {
    return Action{.kind = Kind::ShortHeader,
                  .length = lengthField,
                  .count = headerBytes < kHeaderSize ? headerBytes : kHeaderSize - 1};
}

Action Action::reset(Bytes sentFirst) { return Action{.kind = Kind::Reset, .data = std::move(sentFirst)}; }

Action Action::silent() { return Action{.kind = Kind::Silent}; }

Action Action::closeNow() { return Action{.kind = Kind::Close}; }

// At most 3 of the 4 bytes of the terminal code are kept.
Action Action::shortError(std::size_t codeBytes, std::uint32_t terminalCode) {
    return Action{.kind = Kind::ShortError, .value = terminalCode, .count = codeBytes < 4 ? codeBytes : 3};
}

Action Action::raw(Bytes bytes, bool closeAfter) {
    return Action{.kind = Kind::Raw, .data = std::move(bytes), .closeAfter = closeAfter};
}

// Returns a changed copy, so calls can be chained on a const action, as parseItem does.
Action Action::withWaits(std::uint32_t count, std::uint32_t lengthField) const {
    Action a = *this;
    a.waits = count;
    a.waitLength = lengthField;
    return a;
}

Action Action::withDelay(std::chrono::milliseconds pause) const {
    Action a = *this;
    a.delay = pause;
    return a;
}

namespace {

[[noreturn]] void badItem(std::string_view item, std::string_view why) {
    throw std::invalid_argument("bad script item \"" + std::string(item) + "\": " + std::string(why));
}

// Reads decimal, or hexadecimal after "0x" or "0X". "0x1F" gives 31. A bare "0x" is too short to
// lose its prefix, so it is read as decimal and fails on the 'x'. from_chars into an unsigned type
// takes no sign, so "-1" fails as well.
std::uint64_t number(std::string_view item, std::string_view text, std::uint64_t max) {
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > max) {
        badItem(item, "not a number in range: " + std::string(text));
    }
    return value;
}

std::uint32_t number32(std::string_view item, std::string_view text) {
    return static_cast<std::uint32_t>(number(item, text, std::numeric_limits<std::uint32_t>::max()));
}

// Text without the "hex:" prefix becomes its own bytes. With the prefix, each pair of digits
// becomes one byte: "hex:0aFF" gives 0A FF, and "hex:" alone gives no bytes.
Bytes data(std::string_view item, std::string_view text) {
    constexpr std::string_view hexPrefix = "hex:";
    if (text.substr(0, hexPrefix.size()) != hexPrefix) {
        return toBytes(text);
    }
    text.remove_prefix(hexPrefix.size());
    if (text.size() % 2 != 0) {
        badItem(item, "odd count of hex digits");
    }
    Bytes out;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint8_t byte = 0;
        // The parse is limited to the two digits of the pair. A pair such as "0g" stops early and
        // fails the end check.
        const auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
        if (ec != std::errc() || end != text.data() + i + 2) {
            badItem(item, "not hex digits: " + std::string(text.substr(i, 2)));
        }
        out.push_back(byte);
    }
    return out;
}

// Splits "A/B" at the first '/'; `second` is empty (and `has` false) when there is none.
struct Pair {
    std::string_view first, second;
    bool has = false;
};

Pair splitPair(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) {
        return {text, {}, false};
    }
    return {text.substr(0, slash), text.substr(slash + 1), true};
}

// The action of an item behind its prefixes: "NAME" or "NAME=ARG".  Every branch returns the
// action it makes: no default action is made first and overwritten.
Action namedAction(std::string_view item, std::string_view rest) {
    // Only the first '=' splits the name from its argument, and p splits that argument at its
    // first '/'. "error=7/9" gives code 7 with a length field of 9; "error=7" gives a length field
    // of 4.
    const auto eq = rest.find('=');
    const std::string_view name = rest.substr(0, eq);
    const bool hasArg = eq != std::string_view::npos;
    const std::string_view arg = hasArg ? rest.substr(eq + 1) : std::string_view{};
    const Pair p = splitPair(arg);
    auto needArg = [&] {
        if (!hasArg) {
            badItem(item, "needs an argument");
        }
    };
    auto noArg = [&] {
        if (hasArg) {
            badItem(item, "takes no argument");
        }
    };

    if (name == "normal") {
        noArg();
        return Action::normal();
    }
    if (name == "error") {
        needArg();
        return Action::error(number32(item, p.first), p.has ? number32(item, p.second) : 4);
    }
    if (name == "reply") {
        needArg();
        return Action::reply(static_cast<std::uint8_t>(number(item, p.first, 0xFF)),
                             p.has ? data(item, p.second) : Bytes{});
    }
    if (name == "echo") {
        needArg();
        return Action::echo(data(item, arg));
    }
    if (name == "truncated") {
        needArg();
        if (!p.has) {
            badItem(item, "needs LEN/DATA");
        }
        return Action::truncated(number32(item, p.first), data(item, p.second));
    }
    if (name == "header") {
        needArg();
        // Here the header byte count is limited to one less than a full header, so a larger number
        // is an error instead of being clamped.
        return Action::shortHeader(number(item, p.first, kHeaderSize - 1),
                                   p.has ? number32(item, p.second) : 0);
    }
    if (name == "reset") {
        // reset is the one action whose argument may be given or left out.
        return Action::reset(hasArg ? data(item, arg) : Bytes{});
    }
    if (name == "silent") {
        noArg();
        return Action::silent();
    }
    if (name == "close") {
        noArg();
        return Action::closeNow();
    }
    if (name == "errcut") {
        needArg();
        return Action::shortError(number(item, p.first, 3), p.has ? number32(item, p.second) : 0);
    }
    if (name == "raw" || name == "rawclose") {
        needArg();
        return Action::raw(data(item, arg), name == "rawclose");
    }
    // badItem never returns, so the function needs no return after it.
    badItem(item, "unknown action");
}

// Prefixes may come in any order and be repeated, and the last of a kind wins. Example:
// "wait=2/5+delay=100+echo=hi" gives an echo of "hi" with 2 waits of length field 5 and a 100 ms
// delay.
Action parseItem(std::string_view item) {
    std::string_view rest = item;
    std::uint32_t waits = 0, waitLength = 0;
    std::chrono::milliseconds delay{0};
    // Prefixes "wait=K[/LEN]+" and "delay=MS+".
    for (;;) {
        const bool isWait = rest.starts_with("wait=");
        if (!isWait && !rest.starts_with("delay=")) {
            break;
        }
        const auto plus = rest.find('+');
        if (plus == std::string_view::npos) {
            badItem(item, "prefix without '+' and an action");
        }
        // A prefix's argument lies between its '=' and the first '+'. A '+' inside the action's
        // own text is therefore safe only after every prefix.
        const std::string_view arg = rest.substr(rest.find('=') + 1, plus - rest.find('=') - 1);
        if (isWait) {
            const Pair p = splitPair(arg);
            waits = number32(item, p.first);
            waitLength = p.has ? number32(item, p.second) : 0;
        } else {
            // A delay is capped at one day, given in milliseconds.
            delay = std::chrono::milliseconds(number(item, arg, 24ull * 3600 * 1000));
        }
        rest.remove_prefix(plus + 1);
    }
    return namedAction(item, rest).withWaits(waits, waitLength).withDelay(delay);
}

}  // namespace

// Items are separated by commas, so a comma in data can only be written in the "hex:" form. Empty
// text gives no actions. A leading, doubled or trailing comma is an error.
std::vector<Action> parseScript(std::string_view text) {
    std::vector<Action> actions;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        if (item.empty()) {
            badItem(item, "empty item");
        }
        actions.push_back(parseItem(item));
        if (comma == std::string_view::npos) {
            break;
        }
        text.remove_prefix(comma + 1);
        if (text.empty()) {
            badItem(text, "empty item at the end");
        }
    }
    return actions;
}

}  // namespace termsim
