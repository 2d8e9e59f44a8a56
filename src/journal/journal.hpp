// The operations of InspectionJournal. Each takes the instance as `self` and
// reaches the rest of the journal through the host, as a method would.
#pragma once

#include <nanobind/nanobind.h>

namespace tovira::journal {

namespace nb = nanobind;

inline constexpr const char *history_file_name = "results.jsonl";

// How often a folder that keeps vanishing under the journal is made again
// before the error is let through.
inline constexpr int max_make_dir_attempts = 100;

// Makes the logs folder `dir` with its parents (mkdir with parents and
// exist_ok), also while another process removes it or one above it.
void make_logs_dir(nb::handle dir);

void journal_init(nb::handle self, nb::handle root);
nb::object journal_log_dir(nb::handle self, nb::handle product_id);
void journal_append(nb::handle self, nb::handle product_id, nb::handle result, nb::handle image);
nb::object journal_tail(nb::handle self, nb::handle product_id, nb::handle limit, nb::handle since,
                        nb::handle until);
nb::object journal_image_path(nb::handle self, nb::handle product_id, nb::handle filename);
bool journal_delete(nb::handle self, nb::handle product_id);
nb::object journal_clear_logs(nb::handle self, nb::handle product_id);

// The part of `image` that `roi` covers, held inside the frame.
nb::object crop(nb::handle image, nb::handle roi);

// Notes the host's json module and its writer as they are at load, so that
// append can tell when they have been replaced.
void remember_host_json();

// Creates the class InspectionJournal in `m`.
void bind_journal(nb::module_ &m);

}  // namespace tovira::journal
