/*
 * Builds Python objects from a parsed simdjson document by recursion: `value` hands containers to
 * `dict` and `list`, which call it back for their children one level deeper. Texts pass through
 * two caches held by the builder: `key` tries the text last seen at the same depth and position,
 * then falls back on `str` and its hash table of short ASCII texts. Builders return a new
 * reference, or null with a Python exception set, which callers pass up after dropping what they
 * hold. The GIL must be held throughout.
 */
#include "host_json.hpp"

#include <cstring>

namespace tovira::journal {

namespace {

using simdjson::dom::element_type;

PyObject* decode_str(std::string_view text) {
    // simdjson has checked the UTF-8 and joined surrogate pairs, so strict
    // decoding cannot fail on its output.
    return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

std::uint64_t load8(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, 8);
    return word;
}

std::uint32_t load4(const char* at) {
    std::uint32_t word;
    std::memcpy(&word, at, 4);
    return word;
}

// memcmp(a, b, n) == 0 for the short texts of the caches, without a call.
bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8) {
        // Stops short of the last 8 bytes, which the return below compares as one word that may
        // overlap the one before: 13 bytes are read at 0 and 5, 16 bytes at 0 and 8.
        for (std::size_t at = 0; at + 8 < n; at += 8) {
            if (load8(a + at) != load8(b + at)) return false;
        }
        return load8(a + n - 8) == load8(b + n - 8);
    }
    // Two loads cover 4 to 7 bytes by overlapping: for 6 bytes they take 0 to 3 and 2 to 5.
    if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// A hash of a short text, or 0 when the text is not all ASCII.
std::uint64_t ascii_hash(std::string_view text) {
    const char* p = text.data();
    std::size_t n = text.size();
    // The length seeds the hash, because a short text is padded with zero bytes: "a" and "a"
    // followed by a NUL give the same word. `any` gathers the bits of every byte, so one test at
    // the end finds any non-ASCII byte.
    std::uint64_t any = 0, h = n * 0x9E3779B97F4A7C15ull;
    auto mix = [&](std::uint64_t word) {
        any |= word;
        h = (h ^ word) * 0xC2B2AE3D27D4EB4Full;
        h ^= h >> 31;
    };
    if (n >= 8) {
        for (std::size_t at = 0; at + 8 < n; at += 8) mix(load8(p + at));
        mix(load8(p + n - 8));
    } else {
        // Packed byte by byte, since an 8-byte load would read past the end of a shorter text.
        std::uint64_t word = 0;
        for (std::size_t i = 0; i < n; ++i)
            word |= std::uint64_t(static_cast<unsigned char>(p[i])) << (8 * i);
        mix(word);
    }
    // Setting the lowest bit keeps a usable hash from being 0, the value that tells `str` not to
    // use the cache.
    return (any & 0x8080808080808080ull) ? 0 : (h | 1);
}

}  // namespace

// Each cache entry owns one reference, so the builder must be destroyed with the GIL held.
HostJsonBuilder::~HostJsonBuilder() {
    for (Slot& slot : cache_) Py_XDECREF(slot.text);
    for (PyObject* text : shape_) Py_XDECREF(text);
}

PyObject* HostJsonBuilder::key(std::string_view text, std::size_t depth, std::size_t index) {
    if (depth >= shape_depths || index >= shape_width) return str(text);
    // Records that repeat the same layout find their keys here by one comparison, without hashing.
    // The slot is a reference, so storing through `last` updates the cache.
    PyObject*& last = shape_[depth * shape_width + index];
    // Only ASCII texts are kept here, so their bytes are their characters.
    if (last && static_cast<std::size_t>(PyUnicode_GET_LENGTH(last)) == text.size() &&
        same_bytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(last)), text.data(),
                   text.size()))
        return Py_NewRef(last);
    PyObject* made = str(text);
    if (made && PyUnicode_IS_ASCII(made)) Py_XSETREF(last, Py_NewRef(made));
    return made;
}

PyObject* HostJsonBuilder::str(std::string_view text) {
    // Texts that are too long or not ASCII get hash 0 and are decoded afresh each time.
    std::uint64_t hash = text.size() <= cache_max_length ? ascii_hash(text) : 0;
    if (!hash) return decode_str(text);
    // The mask picks a slot correctly only while `cache_slots` is a power of two.
    std::size_t mask = cache_slots - 1;
    // Entries are not removed during the builder's life, so an empty slot proves the text is not
    // stored further along. After 8 occupied slots without a match the text is decoded uncached.
    for (std::size_t i = hash & mask, probes = 0; probes < 8; i = (i + 1) & mask, ++probes) {
        Slot& slot = cache_[i];
        if (!slot.text) {
            PyObject* made = decode_str(text);
            // A full cache evicts nothing; the new text is returned all the same, just not stored.
            // The slot takes its own reference beside the caller's.
            if (made && cache_used_ < cache_max_used) {
                slot.text = Py_NewRef(made);
                slot.hash = hash;
                ++cache_used_;
            }
            return made;
        }
        // The hash only filters; length and bytes decide, so two texts with equal hashes are not
        // mixed up.
        if (slot.hash == hash &&
            static_cast<std::size_t>(PyUnicode_GET_LENGTH(slot.text)) == text.size() &&
            same_bytes(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(slot.text)), text.data(),
                       text.size()))
            return Py_NewRef(slot.text);
    }
    return decode_str(text);
}

namespace {

// The number of elements of `array`. The parser's own count saturates at
// 0xFFFFFF (it then means "that many or more"), so a count at the cap is
// made again by walking the array.
std::size_t element_count(simdjson::dom::array array) {
    std::size_t counted = array.size();
    if (counted < simdjson::internal::JSON_COUNT_MASK) return counted;
    counted = 0;
    for ([[maybe_unused]] simdjson::dom::element item : array) ++counted;
    return counted;
}

}  // namespace

PyObject* HostJsonBuilder::list(simdjson::dom::array array, std::size_t depth) {
    const std::size_t count = element_count(array);
    // The new list has null slots, so it must not reach other code until each is filled. Dropping
    // it half filled is allowed.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (!list) return nullptr;
    std::size_t at = 0;
    for (simdjson::dom::element item : array) {
        if (at == count) break;  // never write past the slots made above
        PyObject* made = value(item, depth + 1);
        if (!made) {
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the reference to `made`, which is therefore not released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(at++), made);
    }
    if (at != count) {
        // Both walks read the same tape; this only keeps empty slots out.
        Py_DECREF(list);
        PyErr_SetString(PyExc_SystemError, "JSON array shorter than its count");
        return nullptr;
    }
    return list;
}

PyObject* HostJsonBuilder::dict(simdjson::dom::object object, std::size_t depth) {
    PyObject* dict = PyDict_New();
    if (!dict) return nullptr;
    std::size_t index = 0;
    for (simdjson::dom::key_value_pair field : object) {
        PyObject* key = this->key(field.key, depth, index++);
        // If the key could not be made, the value is skipped and the shared cleanup below handles
        // the failure.
        PyObject* made = key ? value(field.value, depth + 1) : nullptr;
        // Like the host's reader: a repeated key keeps its first place and
        // takes the later value.
        int failed = made ? PyDict_SetItem(dict, key, made) : -1;
        // PyDict_SetItem takes references of its own, unlike PyList_SET_ITEM, so both are dropped
        // on success too.
        Py_XDECREF(key);
        Py_XDECREF(made);
        if (failed) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

PyObject* HostJsonBuilder::value(simdjson::dom::element value) {
    return this->value(value, 0);
}

PyObject* HostJsonBuilder::value(simdjson::dom::element value, std::size_t depth) {
    // Each case label has settled the type, which is what lets `value_unsafe` go without an error
    // check.
    switch (value.type()) {
        case element_type::OBJECT:
            return dict(value.get_object().value_unsafe(), depth);
        case element_type::ARRAY:
            return list(value.get_array().value_unsafe(), depth);
        case element_type::STRING:
            return str(value.get_string().value_unsafe());
        case element_type::INT64:
            return PyLong_FromLongLong(value.get_int64().value_unsafe());
        // simdjson reports this type only for integers above the signed range, from
        // 9223372036854775808 on.
        case element_type::UINT64:
            return PyLong_FromUnsignedLongLong(value.get_uint64().value_unsafe());
        case element_type::DOUBLE:
            return PyFloat_FromDouble(value.get_double().value_unsafe());
        case element_type::BOOL:
            return Py_NewRef(value.get_bool().value_unsafe() ? Py_True : Py_False);
        case element_type::NULL_VALUE:
            return Py_NewRef(Py_None);
    }
    PyErr_SetString(PyExc_SystemError, "unknown JSON element type");
    return nullptr;
}

PyObject* host_time(const RecordTime& time) {
    switch (time.kind) {
        case RecordTime::Kind::int64:
            return PyLong_FromLongLong(time.i);
        case RecordTime::Kind::uint64:
            return PyLong_FromUnsignedLongLong(time.u);
        case RecordTime::Kind::real:
            return PyFloat_FromDouble(time.d);
        case RecordTime::Kind::boolean:
            // Stays a Python bool, which is a subclass of int, so host comparisons still treat it
            // as 0 or 1.
            return Py_NewRef(time.i ? Py_True : Py_False);
        case RecordTime::Kind::none:
            break;
    }
    return Py_NewRef(Py_None);
}

}  // namespace tovira::journal
