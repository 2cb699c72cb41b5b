// Variant records as the host makes and reads them.  Variant is one record that owns the storage
// of its text; Params is a parameter array, contiguous like the host's C array of records, that
// owns the storage of every text in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "HostInterface.h"

namespace qvhost {

// Plain records (they own nothing).
tVariant emptyVariant();
tVariant boolVariant(bool value);
tVariant int64Variant(int64_t value);

// Readers.  textOf reads a wide text (type 22) with its length field, a narrow text (type 8) as
// UTF-8 with its length field; a null pointer or any other type reads as the empty text.
uint16_t typeOf(const tVariant& v);
bool boolOf(const tVariant& v);
int64_t int64Of(const tVariant& v);
std::u16string textOf(const tVariant& v);
std::string utf8Of(const tVariant& v);
// A wide text up to its first zero unit, ignoring the length field.
std::u16string terminatedTextOf(const tVariant& v);
bool isText(const tVariant& v);
// A readable form: "empty", "bool true", "int64 2000", "text[4] \"2.67\"", "text[0] null", ...
// A text with line breaks is given as "text[N]:" and its lines, each on a line of its own
// behind indent + "| ".
std::string describe(const tVariant& v, std::string_view indent = "    ");
const char* typeName(uint16_t vt);

class Variant {
public:
    Variant();  // empty (type 0)
    static Variant boolean(bool value);
    static Variant int64(int64_t value);
    static Variant text(std::u16string_view value);
    static Variant text(std::string_view utf8);
    // Full control of a wide text: the units stored (with a zero unit after them when
    // terminated), and the length field written, which may differ from the units' count.
    static Variant units(std::u16string_view stored, uint32_t lengthField, bool terminated = true);
    // A wide text with a null pointer and the given length field.
    static Variant nullText(uint32_t lengthField = 0);

    Variant(const Variant& other);
    Variant& operator=(const Variant& other);
    Variant(Variant&& other) noexcept;
    Variant& operator=(Variant&& other) noexcept;
    ~Variant() = default;

    tVariant& raw() { return record_; }
    const tVariant& raw() const { return record_; }
    tVariant* get() { return &record_; }

    uint16_t type() const { return typeOf(record_); }
    bool asBool() const { return boolOf(record_); }
    int64_t asInt64() const { return int64Of(record_); }
    std::u16string asText() const { return textOf(record_); }
    std::string asUtf8() const { return utf8Of(record_); }
    std::string describe() const { return qvhost::describe(record_); }

private:
    friend class Params;
    // Moves the record and its storage out, leaving this variant empty.
    std::unique_ptr<char16_t[]> release(tVariant& record);
    void adopt(const Variant& other);

    tVariant record_;
    std::unique_ptr<char16_t[]> storage_;
    std::size_t storageUnits_ = 0;  // units allocated in storage_
};

class Params {
public:
    explicit Params(std::size_t count = 0);  // count empty records
    Params(std::initializer_list<Variant> values);
    // Texts, one record each.
    static Params texts(std::initializer_list<std::u16string_view> values);
    Params(Params&&) noexcept = default;
    Params& operator=(Params&&) noexcept = default;
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;

    // Replaces record i (growing the array to i + 1 records when needed).
    void set(std::size_t i, Variant value);
    void resize(std::size_t count);

    // The C array the host passes: null when there are no records.
    tVariant* data() { return records_.empty() ? nullptr : records_.data(); }
    long count() const { return static_cast<long>(records_.size()); }
    std::size_t size() const { return records_.size(); }
    tVariant& operator[](std::size_t i) { return records_.at(i); }
    const tVariant& operator[](std::size_t i) const { return records_.at(i); }
    std::vector<tVariant>& records() { return records_; }

private:
    std::vector<tVariant> records_;
    std::vector<std::unique_ptr<char16_t[]>> storage_;
};

}  // namespace qvhost
