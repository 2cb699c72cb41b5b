/*
 * Builds and inspects tVariant records and wraps them in Variant and Params. Free functions create
 * empty, bool and int64 records, read their fields, and render any record as text through
 * describe, which quotes single-line text and splits text with line breaks into indented rows. A
 * Variant owns the UTF-16 buffer its text record points into. Copying duplicates that buffer and
 * repoints pwstrVal, while moving leaves the source empty. release hands record and buffer to
 * Params, whose records_ and storage_ hold each record and its buffer at the same index. units and
 * nullText let a record's length field differ from what it stores.
 */
#include "qvhost/Variant.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "qvhost/Utf.h"

namespace qvhost {

tVariant emptyVariant() {
    tVariant v;
    // Zeroes every field and the unused union bytes before vt is set.
    std::memset(&v, 0, sizeof v);
    v.vt = VTYPE_EMPTY;
    return v;
}

tVariant boolVariant(bool value) {
    tVariant v = emptyVariant();
    v.vt = VTYPE_BOOL;
    v.bVal = value;
    return v;
}

tVariant int64Variant(int64_t value) {
    tVariant v = emptyVariant();
    v.vt = VTYPE_I8;
    v.llVal = value;
    return v;
}

// These readers take the union field directly; no check of vt is made.
uint16_t typeOf(const tVariant& v) { return v.vt; }

bool boolOf(const tVariant& v) { return v.bVal; }

int64_t int64Of(const tVariant& v) { return v.llVal; }

bool isText(const tVariant& v) { return v.vt == VTYPE_PWSTR || v.vt == VTYPE_PSTR; }

// The length comes from wstrLen or strLen, not from a terminator. PSTR bytes are decoded as UTF-8
// with replacement, and other types or a null pointer give empty text.
std::u16string textOf(const tVariant& v) {
    if (v.vt == VTYPE_PWSTR) {
        return v.pwstrVal ? std::u16string(v.pwstrVal, v.wstrLen) : std::u16string();
    }
    if (v.vt == VTYPE_PSTR) {
        return v.pstrVal ? utf16(std::string_view(v.pstrVal, v.strLen)) : std::u16string();
    }
    return {};
}

// PSTR bytes are copied unchanged, even when they are invalid UTF-8; every other type goes through
// textOf and utf8.
std::string utf8Of(const tVariant& v) {
    if (v.vt == VTYPE_PSTR) return v.pstrVal ? std::string(v.pstrVal, v.strLen) : std::string();
    return utf8(textOf(v));
}

// Reads up to the first zero unit and ignores wstrLen; only PWSTR records with a pointer give
// text.
std::u16string terminatedTextOf(const tVariant& v) {
    if (v.vt != VTYPE_PWSTR || !v.pwstrVal) return {};
    return std::u16string(v.pwstrVal);
}

const char* typeName(uint16_t vt) {
    static const char* const kNames[] = {
        "empty", "null",   "int16",   "int32", "float",  "double",  "date", "tm",   "pstr",
        "interface", "error", "bool", "variant", "int8", "uint8", "uint16", "uint32", "int64",
        "uint64", "int", "uint", "hresult", "text", "blob", "clsid"};
    // Indexes the table by vt; any value past its end answers "unknown".
    return vt < sizeof kNames / sizeof kNames[0] ? kNames[vt] : "unknown";
}

namespace {

// Escapes quote, backslash, tab, CR and NUL. '\n' is left alone because textForm quotes only text
// without one.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
    return out + "\"";
}

// The head shows the record's length field, not the text size. A null pointer gives "text[3]
// null", and one-line text gives text[2] "hi". Text with line breaks gives one row per line after
// the head: "a\nb\n" with indent "  " yields "text[4]:", then "  | a" and "  | b"; a final empty
// piece is dropped, but "a\n\nb" keeps its empty middle row.
std::string textForm(const char* kind, bool null, uint32_t length, const std::string& text,
                     std::string_view indent) {
    std::string head = std::string(kind) + "[" + std::to_string(length) + "]";
    if (null) return head + " null";
    if (text.find('\n') == std::string::npos) return head + " " + quoted(text);
    std::string out = head + ":";
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        std::string line = text.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (end != std::string::npos || !line.empty()) {
            out.append("\n").append(indent).append("| ").append(line);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

}  // namespace

// Numbers go through to_string, so 1.5 in a float shows as "float 1.500000". Types the switch
// doesn't list become "type N (name)".
std::string describe(const tVariant& v, std::string_view indent) {
    switch (v.vt) {
        case VTYPE_EMPTY: return "empty";
        case VTYPE_NULL: return "null";
        case VTYPE_BOOL: return v.bVal ? "bool true" : "bool false";
        case VTYPE_I1: return "int8 " + std::to_string(v.i8Val);
        case VTYPE_I2: return "int16 " + std::to_string(v.shortVal);
        case VTYPE_I4: return "int32 " + std::to_string(v.lVal);
        case VTYPE_INT: return "int " + std::to_string(v.intVal);
        case VTYPE_UI1: return "uint8 " + std::to_string(v.ui8Val);
        case VTYPE_UI2: return "uint16 " + std::to_string(v.ushortVal);
        case VTYPE_UI4: return "uint32 " + std::to_string(v.ulVal);
        case VTYPE_UINT: return "uint " + std::to_string(v.uintVal);
        case VTYPE_I8: return "int64 " + std::to_string(v.llVal);
        case VTYPE_UI8: return "uint64 " + std::to_string(v.ullVal);
        case VTYPE_R4: return "float " + std::to_string(v.fltVal);
        case VTYPE_R8: return "double " + std::to_string(v.dblVal);
        case VTYPE_ERROR: return "error " + std::to_string(v.errCode);
        case VTYPE_PWSTR:
            // Goes through textOf and utf8, so unpaired surrogates show as U+FFFD.
            return textForm("text", v.pwstrVal == nullptr, v.wstrLen, utf8(textOf(v)), indent);
        case VTYPE_PSTR:
            return textForm("pstr", v.pstrVal == nullptr, v.strLen, utf8Of(v), indent);
        default: return std::string("type ") + std::to_string(v.vt) + " (" + typeName(v.vt) + ")";
    }
}

// ---- Variant

Variant::Variant() : record_(emptyVariant()) {}

Variant Variant::boolean(bool value) {
    Variant v;
    v.record_ = boolVariant(value);
    return v;
}

Variant Variant::int64(int64_t value) {
    Variant v;
    v.record_ = int64Variant(value);
    return v;
}

Variant Variant::text(std::u16string_view value) {
    // The terminating zero is stored but not counted in the length field.
    return units(value, static_cast<uint32_t>(value.size()), true);
}

// Invalid UTF-8 in the argument becomes U+FFFD.
Variant Variant::text(std::string_view utf8Text) { return text(utf16(utf8Text)); }

// wstrLen takes lengthField whatever was stored: units(u"abc", 5, false) holds three units but
// claims five.
Variant Variant::units(std::u16string_view stored, uint32_t lengthField, bool terminated) {
    Variant v;
    // Exactly the units asked for, so that reading past them is an overflow for the sanitizer.
    v.storageUnits_ = stored.size() + (terminated ? 1 : 0);
    // An empty request still allocates one unit, while storageUnits_ stays 0.
    v.storage_.reset(new char16_t[v.storageUnits_ ? v.storageUnits_ : 1]);
    std::copy(stored.begin(), stored.end(), v.storage_.get());
    if (terminated) v.storage_[stored.size()] = 0;
    v.record_.vt = VTYPE_PWSTR;
    v.record_.pwstrVal = v.storage_.get();
    v.record_.wstrLen = lengthField;
    return v;
}

// The pointer is null but the length stays, so nullText(4) describes as "text[4] null".
Variant Variant::nullText(uint32_t lengthField) {
    Variant v;
    v.record_.vt = VTYPE_PWSTR;
    v.record_.pwstrVal = nullptr;
    v.record_.wstrLen = lengthField;
    return v;
}

// A deep copy. pwstrVal is repointed only when it pointed at the start of the other's buffer; any
// other pointer is copied as it is.
void Variant::adopt(const Variant& other) {
    record_ = other.record_;
    storageUnits_ = other.storageUnits_;
    storage_.reset();
    if (other.storage_) {
        storage_.reset(new char16_t[storageUnits_ ? storageUnits_ : 1]);
        std::copy(other.storage_.get(), other.storage_.get() + storageUnits_, storage_.get());
        if (record_.vt == VTYPE_PWSTR && record_.pwstrVal == other.storage_.get()) {
            record_.pwstrVal = storage_.get();
        }
    }
}

Variant::Variant(const Variant& other) : record_(emptyVariant()) { adopt(other); }

Variant& Variant::operator=(const Variant& other) {
    // adopt drops this buffer before copying from the other's, so assigning to itself would read a
    // freed buffer.
    if (this != &other) adopt(other);
    return *this;
}

// The buffer moves without being copied, so the record's pwstrVal stays valid and needs no
// repointing.
Variant::Variant(Variant&& other) noexcept
    : record_(other.record_),
      storage_(std::move(other.storage_)),
      storageUnits_(other.storageUnits_) {
    other.record_ = emptyVariant();
    other.storageUnits_ = 0;
}

Variant& Variant::operator=(Variant&& other) noexcept {
    if (this != &other) {
        record_ = other.record_;
        storage_ = std::move(other.storage_);
        storageUnits_ = other.storageUnits_;
        other.record_ = emptyVariant();
        other.storageUnits_ = 0;
    }
    return *this;
}

// The record's text pointer stays valid as long as the returned buffer lives; this Variant is left
// empty.
std::unique_ptr<char16_t[]> Variant::release(tVariant& record) {
    record = record_;
    record_ = emptyVariant();
    storageUnits_ = 0;
    return std::move(storage_);
}

// ---- Params

Params::Params(std::size_t count) { resize(count); }

// Each value is appended at the next index.
Params::Params(std::initializer_list<Variant> values) {
    for (const Variant& v : values) set(records_.size(), v);
}

Params Params::texts(std::initializer_list<std::u16string_view> values) {
    Params p;
    for (std::u16string_view v : values) p.set(p.size(), Variant::text(v));
    return p;
}

// Both vectors keep one length. New slots hold empty records with no buffer.
void Params::resize(std::size_t count) {
    records_.resize(count, emptyVariant());
    storage_.resize(count);
}

// Grows to i + 1 when needed, filling the gap with empty records: set(3, v) on an empty Params
// gives size 4. Any earlier buffer in slot i is freed when it is replaced.
void Params::set(std::size_t i, Variant value) {
    if (i >= records_.size()) resize(i + 1);
    storage_[i] = value.release(records_[i]);
}

}  // namespace qvhost
