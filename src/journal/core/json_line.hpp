// Reads one line of a history file as JSON with simdjson, without the
// interpreter: says whether the line is a JSON object that the host's JSON
// reader would give back value for value, and where the record's time is.
// Anything the host might read differently is reported as in doubt and left
// to the host's reader.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "byte_buffer.hpp"
#include "time_window.hpp"

namespace tovira::journal {

class JsonLineParser {
public:
    enum class Verdict {
        object,      // a JSON object the host reads the same way
        not_object,  // a JSON value the host reads the same way, but no object
        in_doubt,    // anything else: the host's reader must decide
    };

    // Containers nested deeper than this are left to the host, whose reader
    // may run out of recursion depth on them.
    static constexpr std::size_t max_depth = 32;

    JsonLineParser();

    // Parses one line (without its line break). The element and time stay
    // valid until the next call.
    Verdict parse(std::string_view line);

    // The parsed value; only after parse() gave object or not_object.
    simdjson::dom::element root() const { return root_; }

    // The time of the parsed object: the value of its last "ts" member, as
    // the host keeps the last of duplicate keys.
    RecordTime time() const;

    // Sets the value parse() read last aside, to be found again under the
    // returned number with kept(), until forget_kept().
    std::size_t keep();
    simdjson::dom::element kept(std::size_t slot) const { return kept_[slot].root(); }
    void forget_kept() { kept_count_ = 0; }

    // Frees what a query left behind beyond a few spare documents, and the
    // buffers that a line longer than spare_capacity bytes made grow.
    void trim() noexcept;

    // Line length that the buffers kept between queries are sized for.
    static constexpr std::size_t initial_capacity = 4096;
    static constexpr std::size_t spare_capacity = 1 << 16;

    // The time that the line's record has IF the host reads the line as a
    // record; nullopt when that cannot be told cheaply. The line is not
    // validated: a caller may only act on the answer in a way that is also
    // right for a line the host rejects (skipping it, say).
    std::optional<RecordTime> peek_time(std::string_view line);

private:
    std::string_view padded_copy(std::string_view line);

    simdjson::dom::parser parser_;
    simdjson::ondemand::parser peeker_;
    std::vector<simdjson::dom::document> kept_;  // reused from one batch to the next
    std::size_t kept_count_ = 0;
    simdjson::dom::element root_;
    ByteBuffer buf_;  // the line with the parser's padding after it
};

}  // namespace tovira::journal
