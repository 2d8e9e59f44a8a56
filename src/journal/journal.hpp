// The operations of InspectionJournal. Each takes the instance as `self` and
// reaches the rest of the journal through the host, as a method would.
#pragma once

#include <nanobind/nanobind.h>

namespace tovira::journal {

namespace nb = nanobind;

inline constexpr const char* history_file_name = "results.jsonl";

// How often a folder that keeps vanishing under the journal is made again
// before the error is let through.
inline constexpr int max_make_dir_attempts = 100;

// The logs folder of `product_id` under the journal's root, as the module's
// paths.product_logs_dir gives it; nothing is made.
nb::object logs_dir_of(nb::handle self, nb::handle product_id);

// Makes the logs folder `dir` with its parents (mkdir with parents and
// exist_ok), also while another process removes it or one above it.
void make_logs_dir(nb::handle dir);

// The module's surface, one registration function per file, in the order
// the module lists them.
void bind_crop(nb::module_& m);                   // _crop
nb::object bind_journal_class(nb::module_& m);    // InspectionJournal, __init__, _log_dir
void bind_append(nb::handle journal_class);       // InspectionJournal.append
void bind_tail(nb::handle journal_class);         // InspectionJournal.tail
void bind_maintenance(nb::handle journal_class);  // image_path, delete, clear_logs

}  // namespace tovira::journal
