// Turns values read by simdjson into the host objects that the host's
// json.loads gives for the same text: dict (members in order, the last of
// duplicate keys winning in the first one's place), list, str, int, float,
// bool and None.
#pragma once

#include <Python.h>
#include <simdjson.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "core/json_line.hpp"

namespace tovira::journal {

class HostJsonBuilder {
public:
    HostJsonBuilder() = default;
    HostJsonBuilder(const HostJsonBuilder&) = delete;
    HostJsonBuilder& operator=(const HostJsonBuilder&) = delete;
    ~HostJsonBuilder();

    // New reference to the host object for `value`, or nullptr with the host
    // exception set (only on memory exhaustion).
    PyObject* value(simdjson::dom::element value);

private:
    PyObject* str(std::string_view text);
    PyObject* key(std::string_view text, std::size_t depth, std::size_t index);
    PyObject* list(simdjson::dom::array array, std::size_t depth);
    PyObject* dict(simdjson::dom::object object, std::size_t depth);
    PyObject* value(simdjson::dom::element value, std::size_t depth);

    // Short ASCII texts (keys above all, and values such as verdicts) recur
    // in every record: each is made once per builder and shared, its hash
    // computed once.
    struct Slot {
        PyObject* text = nullptr;
        std::uint64_t hash = 0;
    };
    static constexpr std::size_t cache_slots = 256;  // a power of two
    static constexpr std::size_t cache_max_length = 32;
    static constexpr std::size_t cache_max_used = cache_slots / 2;
    std::array<Slot, cache_slots> cache_{};
    std::size_t cache_used_ = 0;

    // Records of one history share their layout: the key met last at the
    // same depth and position is tried first, by its bytes alone.
    static constexpr std::size_t shape_depths = 4, shape_width = 16;
    std::array<PyObject*, shape_depths * shape_width> shape_{};
};

// New reference to the host number for a record's time (int, float or
// bool), or None for a time of kind none; nullptr with the host exception
// set on failure.
PyObject* host_time(const RecordTime& time);

}  // namespace tovira::journal
