/*
 * Turns one GGUF metadata value into a list of altered values, and moves values between a
 * gguf_context and KeyValue. read_key widens stored numbers to long double; key_mutations picks a
 * generator by type, whose candidates all pass through one Mutations object that drops repeats;
 * write_key narrows a value back to its stored type. Integers are brought into their type's range
 * as candidates are built, because the casts made on writing do not check it. No state survives
 * between calls.
 */
#include "sweep/key_mutations.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace sornak::test::sweep {
namespace {

// Both bounds are inclusive. The integer flag decides whether fit saturates and truncates or
// leaves fractions, infinities and NaN possible.
struct Range {
    long double lo, hi;
    bool integer;
};

Range range_of(gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8:
            return {0, UINT8_MAX, true};
        case GGUF_TYPE_INT8:
            return {INT8_MIN, INT8_MAX, true};
        case GGUF_TYPE_UINT16:
            return {0, UINT16_MAX, true};
        case GGUF_TYPE_INT16:
            return {INT16_MIN, INT16_MAX, true};
        case GGUF_TYPE_UINT32:
            return {0, UINT32_MAX, true};
        case GGUF_TYPE_INT32:
            return {INT32_MIN, INT32_MAX, true};
        case GGUF_TYPE_UINT64:
            return {0, static_cast<long double>(UINT64_MAX), true};
        case GGUF_TYPE_INT64:
            return {static_cast<long double>(INT64_MIN), static_cast<long double>(INT64_MAX), true};
        case GGUF_TYPE_BOOL:
            return {0, 1, true};
        case GGUF_TYPE_FLOAT32:
            return {-FLT_MAX, FLT_MAX, false};
        // FLOAT64 lands here, and so does STRING when array_mutations asks for the range of a
        // string array's elements; the result goes unused in that case.
        default:
            return {-DBL_MAX, DBL_MAX, false};
    }
}

// The number as the type stores it: -1 of an unsigned type is its maximum (the same bits), other
// values out of range saturate, floats round to their width.
long double fit(long double x, gguf_type t) {
    const Range r = range_of(t);
    if (!r.integer) return t == GGUF_TYPE_FLOAT32 ? static_cast<long double>(static_cast<float>(x)) : x;
    // NaN has to go first: fmax and fmin ignore a NaN operand, so it would otherwise come out as a
    // bound of the type.
    if (std::isnan(x)) return 0;
    // Only exactly -1 wraps: for UINT8 it gives 255, while -2 saturates to 0 below. BOOL also has
    // a lower bound of 0, so -1 becomes 1.
    if (x == -1 && r.lo == 0) return r.hi;
    // Clamping comes before truncation toward zero: for INT8, 300 gives 127 and -3.7 gives -3.
    return std::truncl(std::fmin(std::fmax(x, r.lo), r.hi));
}

KeyValue number(gguf_type t, long double x) {
    KeyValue v;
    v.type = t;
    v.numbers = {fit(x, t)};
    return v;
}

KeyValue text(std::string s) {
    KeyValue v;
    v.type = GGUF_TYPE_STRING;
    v.strings = {std::move(s)};
    return v;
}

// Integers print in full without an exponent, at most 20 digits for 64-bit types, so the buffer
// has room. Nine significant digits are enough to tell any two float32 values apart.
std::string decimal(long double x, gguf_type t) {
    char buf[64];
    if (range_of(t).integer)
        std::snprintf(buf, sizeof buf, "%.0Lf", x);
    else
        std::snprintf(buf, sizeof buf, "%.9Lg", x);
    return buf;
}

class Mutations {
  public:
    explicit Mutations(const KeyValue & original) : original_(original) {}
    // The first name to produce a value keeps it, so the order of the add calls decides which
    // names appear. For a UINT32 of 1, "one" equals the original and is dropped, "plus_one" gives
    // 2, "twice" gives 2 again and is dropped, and "max" repeats what "minus_one" already gave.
    // Type is part of the comparison, so the same number stored as INT32 still counts as new.
    void add(const char * name, KeyValue v) {
        if (v == original_) return;
        for (const KeyMutation & m : out_)
            if (m.value == v) return;
        out_.push_back({name, std::move(v)});
    }
    std::vector<KeyMutation> take() { return std::move(out_); }

  private:
    // Held by reference, so the original must outlive this object; in key_mutations it is the
    // caller's argument.
    const KeyValue & original_;
    std::vector<KeyMutation> out_;
};

void scalar_numbers(const KeyValue & v, Mutations & m) {
    const gguf_type t = v.type;
    const long double x = v.numbers[0];
    const Range r = range_of(t);
    if (t == GGUF_TYPE_BOOL) {
        m.add("false", number(t, 0));
        m.add("true", number(t, 1));
    } else {
        m.add("zero", number(t, 0));
        m.add("one", number(t, 1));
        m.add("minus_one", number(t, -1));
        // The arithmetic is done in long double and narrowed by fit afterwards, so it cannot wrap
        // in the key's own type. A UINT8 of 255 gives 256, which saturates back to 255 and is
        // dropped as unchanged.
        m.add("plus_one", number(t, x + 1));
        m.add("twice", number(t, 2 * x));
        m.add("thousandfold", number(t, 1000 * x));
        m.add("max", number(t, r.hi));
        m.add("min", number(t, r.lo));
        if (!r.integer) {
            m.add("nan", number(t, std::numeric_limits<long double>::quiet_NaN()));
            m.add("inf", number(t, std::numeric_limits<long double>::infinity()));
            m.add("minus_inf", number(t, -std::numeric_limits<long double>::infinity()));
            m.add("1e30", number(t, 1e30L));
        }
    }
    // The retyped values keep the number where the new type can hold it: a UINT32 of 4294967295
    // becomes 2147483647 as INT32.
    if (t != GGUF_TYPE_INT32 && r.integer) m.add("as_i32", number(GGUF_TYPE_INT32, x));
    // Negative numbers are raised to 0 first, otherwise fit would turn -1 into 4294967295.
    // Fractions are cut, so 0.5 becomes 0.
    if (t != GGUF_TYPE_UINT32) m.add("as_u32", number(GGUF_TYPE_UINT32, x < 0 ? 0 : x));
    if (r.integer) m.add("as_f32", number(GGUF_TYPE_FLOAT32, x));
    m.add("as_string", text(decimal(x, t)));
}

void scalar_string(const KeyValue & v, Mutations & m) {
    m.add("empty", text(""));
    m.add("unknown", text("unknown-value"));
    m.add("as_u32", number(GGUF_TYPE_UINT32, 0));
    KeyValue array;
    array.type = GGUF_TYPE_ARRAY;
    array.element = GGUF_TYPE_STRING;
    // The text stays the same and only the shape changes, to an array of one entry.
    array.strings = v.strings;
    m.add("as_array", array);
}

void array_mutations(const KeyValue & v, Mutations & m) {
    const bool strings = v.element == GGUF_TYPE_STRING;
    const size_t n = strings ? v.strings.size() : v.numbers.size();
    KeyValue edited = v;
    // Each edit must start from the original again, or it would pile on top of the previous one.
    // The returned pointer only allows chaining, as in reset()->numbers.
    auto reset = [&] {
        edited = v;
        return &edited;
    };

    reset()->numbers.clear();
    edited.strings.clear();
    m.add("emptied", edited);

    if (n > 1) {
        reset();
        if (strings)
            edited.strings.resize(1);
        else
            edited.numbers.resize(1);
        m.add("one_entry", edited);
    }

    // Doubles the array by appending a copy of itself, so two entries a, b become a, b, a, b. An
    // empty array has nothing to repeat and gets a single entry instead. The inserted range comes
    // from v rather than edited, since a vector may not insert a range of its own elements.
    reset();
    if (n == 0) {
        if (strings)
            edited.strings = {"x"};
        else
            edited.numbers = {1};
    } else if (strings) {
        edited.strings.insert(edited.strings.end(), v.strings.begin(), v.strings.end());
    } else {
        edited.numbers.insert(edited.numbers.end(), v.numbers.begin(), v.numbers.end());
    }
    m.add("lengthened", edited);

    if (n > 0) {
        // Which entry a run reads depends on the weights: the first and the last.
        const Range r = range_of(v.element);
        // One MiB of text, 1048576 characters.
        const std::string huge_text(size_t{1} << 20, 'x');
        // Integers use the top of their range; 1e30 is far beyond ordinary values yet still finite
        // as a float32.
        const long double huge_number = r.integer ? r.hi : 1e30L;
        reset();
        if (strings)
            edited.strings.front() = huge_text;
        else
            edited.numbers.front() = huge_number;
        m.add("huge_first_entry", edited);
        reset();
        if (strings)
            edited.strings.back() = huge_text;
        else
            edited.numbers.back() = huge_number;
        // In an array of one entry the first is also the last, so this repeats "huge_first_entry"
        // and is dropped.
        m.add("huge_entry", edited);
        if (!strings) {
            // For unsigned elements -1 becomes the type's maximum, the same value as "huge_entry",
            // so "minus_one_entry" survives only for signed ones.
            reset()->numbers.back() = r.integer ? fit(-1, v.element) : std::numeric_limits<long double>::quiet_NaN();
            m.add(r.integer ? "minus_one_entry" : "nan_entry", edited);
        }
    }

    // Takes the first entry under the array's element type; an empty array gives an empty string
    // or 0.
    if (strings)
        m.add("as_scalar", text(n ? v.strings[0] : ""));
    else
        m.add("as_scalar", number(v.element, n ? v.numbers[0] : 0));
    KeyValue retyped;
    retyped.type = GGUF_TYPE_ARRAY;
    // INT32 arrays become UINT32 and all others INT32, so the element type always differs from the
    // original's. The length is kept: strings turn into zeros, and an INT32 entry of -1 becomes
    // 4294967295.
    retyped.element = v.element == GGUF_TYPE_INT32 ? GGUF_TYPE_UINT32 : GGUF_TYPE_INT32;
    for (size_t i = 0; i < n; ++i) retyped.numbers.push_back(strings ? 0 : fit(v.numbers[i], retyped.element));
    m.add(retyped.element == GGUF_TYPE_INT32 ? "as_i32_array" : "as_u32_array", retyped);
}

// Calls visit.template operator()<T>() with the C++ type of a numeric GGUF type; false for the others.
template <class Visit>
bool with_number_type(gguf_type t, Visit && visit) {
    switch (t) {
        case GGUF_TYPE_UINT8:
            // The comma operator drops the visitor's void result and makes the whole expression
            // true.
            return visit.template operator()<uint8_t>(), true;
        case GGUF_TYPE_INT8:
            return visit.template operator()<int8_t>(), true;
        case GGUF_TYPE_UINT16:
            return visit.template operator()<uint16_t>(), true;
        case GGUF_TYPE_INT16:
            return visit.template operator()<int16_t>(), true;
        case GGUF_TYPE_UINT32:
            return visit.template operator()<uint32_t>(), true;
        case GGUF_TYPE_INT32:
            return visit.template operator()<int32_t>(), true;
        case GGUF_TYPE_UINT64:
            return visit.template operator()<uint64_t>(), true;
        case GGUF_TYPE_INT64:
            return visit.template operator()<int64_t>(), true;
        case GGUF_TYPE_FLOAT32:
            return visit.template operator()<float>(), true;
        case GGUF_TYPE_FLOAT64:
            return visit.template operator()<double>(), true;
        case GGUF_TYPE_BOOL:
            return visit.template operator()<bool>(), true;
        default:
            return false;
    }
}

// Appends to out and returns false without touching it for STRING and ARRAY, which is how read_key
// turns down nested arrays.
bool read_numbers(gguf_type t, const void * data, size_t n, std::vector<long double> * out) {
    return with_number_type(t, [&]<class T>() {
        for (size_t i = 0; i < n; ++i) {
            T x;
            // Copying bytes puts no alignment demand on data, unlike reading through a cast
            // pointer.
            std::memcpy(&x, static_cast<const unsigned char *>(data) + i * sizeof(T), sizeof x);
            out->push_back(static_cast<long double>(x));
        }
    });
}

std::vector<unsigned char> number_bytes(gguf_type t, const std::vector<long double> & numbers) {
    std::vector<unsigned char> bytes;
    with_number_type(t, [&]<class T>() {
        bytes.resize(numbers.size() * sizeof(T));
        for (size_t i = 0; i < numbers.size(); ++i) {
            // Converting a number outside T's range to an integer is undefined, so the values must
            // already fit the element type.
            const T v = static_cast<T>(numbers[i]);
            std::memcpy(bytes.data() + i * sizeof(T), &v, sizeof v);
        }
    });
    return bytes;
}

}  // namespace

bool KeyValue::operator==(const KeyValue & other) const {
    // Two absent values are equal whatever their other fields hold, and element counts only for
    // arrays, since scalars leave it at its default.
    if (present != other.present) return false;
    if (!present) return true;
    if (type != other.type || (type == GGUF_TYPE_ARRAY && element != other.element)) return false;
    if (strings != other.strings || numbers.size() != other.numbers.size()) return false;
    for (size_t i = 0; i < numbers.size(); ++i) {
        const long double a = numbers[i], b = other.numbers[i];
        // NaN compares unequal to itself, so without the second test a NaN value would never be
        // recognised as a repeat.
        if (!(a == b || (std::isnan(a) && std::isnan(b)))) return false;
    }
    return true;
}

bool read_key(const gguf_context * g, int64_t id, KeyValue * out) {
    if (std::strcmp(gguf_get_key(g, id), "general.alignment") == 0) return false;
    // Filled in a local and moved out at the end, so *out is untouched when the result is false.
    KeyValue v;
    v.type = gguf_get_kv_type(g, id);
    if (v.type == GGUF_TYPE_STRING) {
        v.strings = {gguf_get_val_str(g, id)};
    } else if (v.type == GGUF_TYPE_ARRAY) {
        v.element = gguf_get_arr_type(g, id);
        const size_t n = gguf_get_arr_n(g, id);
        if (v.element == GGUF_TYPE_STRING) {
            for (size_t i = 0; i < n; ++i) v.strings.emplace_back(gguf_get_arr_str(g, id, i));
        } else if (!read_numbers(v.element, gguf_get_arr_data(g, id), n, &v.numbers)) {
            return false;
        }
    } else if (!read_numbers(v.type, gguf_get_val_data(g, id), 1, &v.numbers)) {
        return false;
    }
    *out = std::move(v);
    return true;
}

std::vector<KeyMutation> key_mutations(const KeyValue & value) {
    Mutations m(value);
    // An absent key has nothing to alter and gives an empty list, without even "removed".
    if (!value.present) return m.take();
    if (value.type == GGUF_TYPE_ARRAY)
        array_mutations(value, m);
    else if (value.type == GGUF_TYPE_STRING)
        scalar_string(value, m);
    else
        scalar_numbers(value, m);
    KeyValue removed;
    removed.present = false;
    m.add("removed", removed);
    return m.take();
}

void write_key(gguf_context * g, const std::string & key, const KeyValue & v) {
    // For an absent value this removal is the whole job; otherwise the key is set again below,
    // possibly with another type.
    gguf_remove_key(g, key.c_str());
    if (!v.present) return;
    const char * k = key.c_str();
    if (v.type == GGUF_TYPE_STRING) {
        // at() throws std::out_of_range when a scalar has no entry, where indexing would be
        // undefined.
        gguf_set_val_str(g, k, v.strings.at(0).c_str());
    } else if (v.type == GGUF_TYPE_ARRAY && v.element == GGUF_TYPE_STRING) {
        std::vector<const char *> p;
        // These pointers refer into v.strings, which stays unchanged until the call below is done.
        for (const std::string & s : v.strings) p.push_back(s.c_str());
        // data() of an empty vector may be null, so an empty array passes the address of a
        // placeholder with a count of 0.
        const char * none = "";
        gguf_set_arr_str(g, k, p.empty() ? &none : p.data(), p.size());
    } else if (v.type == GGUF_TYPE_ARRAY) {
        const std::vector<unsigned char> bytes = number_bytes(v.element, v.numbers);
        const unsigned char none = 0;
        // The count is in elements, not bytes.
        gguf_set_arr_data(g, k, v.element, bytes.empty() ? &none : bytes.data(), v.numbers.size());
    } else {
        const long double x = v.numbers.at(0);
        switch (v.type) {
            case GGUF_TYPE_UINT8:
                gguf_set_val_u8(g, k, static_cast<uint8_t>(x));
                break;
            case GGUF_TYPE_INT8:
                gguf_set_val_i8(g, k, static_cast<int8_t>(x));
                break;
            case GGUF_TYPE_UINT16:
                gguf_set_val_u16(g, k, static_cast<uint16_t>(x));
                break;
            case GGUF_TYPE_INT16:
                gguf_set_val_i16(g, k, static_cast<int16_t>(x));
                break;
            case GGUF_TYPE_UINT32:
                gguf_set_val_u32(g, k, static_cast<uint32_t>(x));
                break;
            case GGUF_TYPE_INT32:
                gguf_set_val_i32(g, k, static_cast<int32_t>(x));
                break;
            case GGUF_TYPE_UINT64:
                gguf_set_val_u64(g, k, static_cast<uint64_t>(x));
                break;
            case GGUF_TYPE_INT64:
                gguf_set_val_i64(g, k, static_cast<int64_t>(x));
                break;
            case GGUF_TYPE_FLOAT32:
                gguf_set_val_f32(g, k, static_cast<float>(x));
                break;
            case GGUF_TYPE_FLOAT64:
                gguf_set_val_f64(g, k, static_cast<double>(x));
                break;
            // BOOL is stored here, with any nonzero number as true.
            default:
                gguf_set_val_bool(g, k, x != 0);
                break;
        }
    }
}

}  // namespace sornak::test::sweep
