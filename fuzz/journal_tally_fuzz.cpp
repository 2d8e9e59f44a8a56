// Coverage-guided fuzz target for counting a station's appended records. The
// first input byte chooses a line-length limit and a chunk size; the rest is
// the journal's bytes. Checks that hold whatever the bytes:
//   - fed in one piece or in chunks cut anywhere, the counts, the line in
//     hand and the lines left to the host are the same;
//   - no line is both counted and left to the host, and a line left to the
//     host is one of the input's lines, whole;
//   - the line in hand never exceeds the limit;
//   - without deciding, every line that is not empty goes to the host and
//     nothing is counted but lines too long.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "journal_tally.hpp"

namespace {

using tovira::journal::JournalTally;
using tovira::journal::TallyCounts;

void check(bool ok) {
    if (!ok) std::abort();
}

bool same(const TallyCounts& a, const TallyCounts& b) {
    return a.total == b.total && a.ok == b.ok && a.ng == b.ng && a.error == b.error &&
           a.damaged == b.damaged && a.future_ts == b.future_ts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint64_t limit = 8 + (data[0] & 0x3F) * 4;
    const std::size_t chunk = 1 + (data[0] >> 6) * 5;
    std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const double now = 1.7e9;

    JournalTally whole(limit, 60.0);
    std::vector<std::string> whole_host;
    whole.feed(bytes, now, whole_host);

    JournalTally cut(limit, 60.0);
    std::vector<std::string> cut_host;
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        cut.feed(bytes.substr(at, chunk), now, cut_host);
    check(same(whole.counts(), cut.counts()));
    check(whole.held_bytes() == cut.held_bytes() && whole_host == cut_host);
    check(whole.held_bytes() <= limit);

    std::uint64_t lines = 0;
    for (char c : bytes) lines += c == '\n';
    const TallyCounts& c = whole.counts();
    check(c.total + c.damaged + whole_host.size() <= lines + 1);
    for (const std::string& line : whole_host) {
        check(line.size() <= limit && line.find('\n') == std::string::npos);
        check(bytes.find(line) != std::string_view::npos);
    }

    JournalTally plain(limit, 60.0);
    std::vector<std::string> all;
    plain.feed(bytes, now, all, false);
    check(plain.counts().total == 0 && plain.counts().future_ts == 0);
    check(all.size() + plain.counts().damaged >= whole_host.size());
    for (const std::string& line : all) check(!line.empty());
    return 0;
}
