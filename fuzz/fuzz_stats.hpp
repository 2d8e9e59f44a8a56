// Counts the bytes a fuzz target was fed and prints the total when the
// fuzzer exits, beside libFuzzer's own count of runs.
#pragma once

#include <cstddef>
#include <cstdio>

namespace fuzz_stats {

struct Totals {
    unsigned long long inputs = 0;
    unsigned long long bytes = 0;
    ~Totals() {
        if (inputs)
            std::fprintf(stderr, "stat::fuzzed_inputs: %llu\nstat::fuzzed_bytes: %llu\n", inputs,
                         bytes);
    }
};

inline Totals totals;

inline void count(std::size_t size) {
    ++totals.inputs;
    totals.bytes += size;
}

}  // namespace fuzz_stats
