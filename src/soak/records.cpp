/*
 * Builds the two record classes at run time: annotations and members are gathered into a
 * namespace, type() makes a class of it, and the module's dataclass finishes it. The report's
 * derived figures are C++ functions attached as properties, which read the samples through the
 * host on each access and store nothing. as_dict reads those properties in turn and is the place
 * where they are rounded. The sample class has to exist before the report class, whose annotation
 * refers to it.
 */
#include "records.hpp"

#include "host.hpp"

namespace soak {

namespace {

using namespace nb::literals;

constexpr const char* kSampleDoc =
    "One reading of a soak run.\n\n"
    "Fields: ``t`` seconds since the run started (1 decimal), ``rss_mb`` process\n"
    "memory in MiB (1 decimal), the engine's running counts ``total``, ``ok``,\n"
    "``ng``, ``error`` and ``dropped`` at that moment, its ``state`` as text\n"
    "(\"?\" when unknown) and its ``throughput`` in inspections per minute.";

constexpr const char* kReportDoc =
    "Everything learned about one soak run.\n\n"
    "Fields: the ``product_id`` that was run, the measured duration ``seconds``,\n"
    "the ``samples`` oldest first, and ``stopped_early``, the reason the run\n"
    "ended before its time (None when it lasted its full time).\n\n"
    "The derived figures ``memory_growth_mb``, ``throughput_drop`` and ``last``\n"
    "and the method ``as_dict`` are computed afresh on every access.";

nb::object zero_float() {
    return nb::float_(0.0);
}

// seq[index], through the sequence's own __getitem__.
nb::object item(nb::handle seq, Py_ssize_t index) {
    // A negative index is left to the sequence to resolve, so -1 gives the newest sample.
    return seq[nb::int_(index)];
}

// Growth of rss_mb from the second sample to the last; the first sample may
// be taken while the engine still loads its model, so it is no baseline.
nb::object memory_growth_mb(nb::handle self) {
    nb::object samples = self.attr("samples");
    // With two samples the second is also the last, so there is no span to measure yet.
    if (nb::len(samples) < 3) return zero_float();
    nb::object newest = item(samples, -1).attr("rss_mb");
    nb::object second = item(samples, 1).attr("rss_mb");
    // Readings of 100, 350 and 360 give 10, not 260.
    return newest - second;
}

// Mean of the positive throughputs of samples[first:first + count], or an
// empty object when there is none.
nb::object positive_mean(nb::handle samples, Py_ssize_t first, Py_ssize_t count) {
    nb::object zero = nb::int_(0);
    nb::object sum = nb::int_(0);
    Py_ssize_t kept = 0;
    // The caller keeps the range inside the sequence; an index past the end would raise from the
    // host.
    for (Py_ssize_t i = first; i < first + count; ++i) {
        nb::object value = item(samples, i).attr("throughput");
        // Idle samples count neither in the sum nor in the divisor: 60, 0 and 30 average to 45,
        // not 30.
        if (!compare(value, zero, Py_GT)) continue;
        sum = sum + value;
        ++kept;
    }
    // Besides avoiding a division by zero, the empty object lets the caller tell "no positive
    // value" from a mean.
    if (kept == 0) return nb::object();
    return sum / nb::int_(kept);
}

nb::object throughput_drop(nb::handle self) {
    nb::object samples = self.attr("samples");
    Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(samples));
    if (n < 8) return zero_float();
    // The division rounds down. With 11 samples a quarter is 2: the early part is samples 1 and 2,
    // the late part 9 and 10. The late part starts at three quarters or later, so the two cannot
    // overlap.
    Py_ssize_t quarter = n / 4;
    nb::object early = positive_mean(samples, 1, quarter);
    nb::object late = positive_mean(samples, n - quarter, quarter);
    // Tested before the late part, because this mean is the divisor below; once it is present it
    // is greater than zero.
    if (!early.is_valid()) return zero_float();
    // An engine that inspected early and nothing late has stopped inspecting:
    // the whole throughput is lost, the worst slowdown there is, not none.
    if (!late.is_valid()) return nb::float_(1.0);
    // A fall from 60 to 45 gives 0.25. A rise from 60 to 75 gives -0.25, which is reported as 0.0.
    nb::object ratio = (early - late) / early;
    return compare(ratio, zero_float(), Py_GT) ? ratio : zero_float();
}

nb::object last(nb::handle self) {
    nb::object samples = self.attr("samples");
    // Tested first because index -1 on an empty list would raise.
    if (!truthy(samples)) return nb::none();
    return item(samples, -1);
}

nb::object as_dict(nb::handle self) {
    nb::object asdict = global("asdict");
    // Keys are inserted in the order in which they appear in the written JSON.
    nb::dict out;
    out["product_id"] = self.attr("product_id");
    out["seconds"] = round_to(self.attr("seconds"), 1);
    nb::object samples = self.attr("samples");
    out["n_samples"] = nb::len(samples);
    out["memory_growth_mb"] = round_to(self.attr("memory_growth_mb"), 1);
    out["throughput_drop"] = round_to(self.attr("throughput_drop"), 3);
    out["stopped_early"] = self.attr("stopped_early");
    // Taken through the property, so None here means that the report has no samples.
    nb::object newest = self.attr("last");
    out["totals"] = newest.is_none() ? nb::none() : asdict(newest);
    nb::list rows;
    samples = self.attr("samples");  // read again, as the data class's own code would
    for (nb::handle sample : samples) rows.append(asdict(sample));
    out["samples"] = rows;
    return out;
}

// A read-only property computed by `getter` on every access.
nb::object read_only(nb::object (*getter)(nb::handle), const char* signature, const char* doc) {
    nb::object fget = nb::cpp_function(getter, nb::is_method(), nb::sig(signature), doc);
    // The two None arguments leave out the setter and the deleter, so assigning to the name or
    // deleting it on an instance raises AttributeError.
    return builtin("property")(fget, nb::none(), nb::none(), doc);
}

// Builds a plain host class from its namespace, then makes it a data class.
nb::object make_data_class(const char* name, const char* doc, nb::dict annotations,
                           nb::dict members) {
    nb::dict ns;
    ns["__module__"] = "tovira.soak";
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns["__annotations__"] = annotations;
    // A member that shares its name with an annotation becomes that field's default; one without
    // an annotation stays an ordinary class attribute and is no field.
    for (auto [key, value] : members) ns[key] = value;
    nb::object cls = builtin("type")(name, nb::make_tuple(builtin("object")), ns);
    // The data class takes its fields from the annotations, in their order, which is also the
    // order of the constructor's arguments.
    return global("dataclass")(cls);
}

}  // namespace

nb::object make_sample_class() {
    nb::object f = builtin("float"), i = builtin("int"), s = builtin("str");
    // Reordering these entries changes what positional arguments to Sample mean.
    nb::dict ann;
    ann["t"] = f;
    ann["rss_mb"] = f;
    ann["total"] = i;
    ann["ok"] = i;
    ann["ng"] = i;
    ann["error"] = i;
    ann["dropped"] = i;
    ann["state"] = s;
    ann["throughput"] = f;
    // No members are passed, so no field has a default and a Sample needs all nine values.
    return make_data_class("Sample", kSampleDoc, ann, nb::dict());
}

nb::object make_report_class(nb::handle sample_class) {
    nb::object str_type = builtin("str");
    nb::dict ann;
    ann["product_id"] = str_type;
    ann["seconds"] = builtin("float");
    // Subscripting the builtin gives the annotation list[Sample], with the class itself rather
    // than its name.
    ann["samples"] = builtin("list")[sample_class];
    ann["stopped_early"] = nb::module_::import_("typing").attr("Optional")[str_type];

    nb::dict members;
    // product_id gets no default and must stay first: a data class refuses a field without a
    // default after one that has it.
    members["seconds"] = 0.0;
    // The factory gives each report its own list; a plain list as default is refused by the data
    // class, since instances would share it.
    members["samples"] = global("field")("default_factory"_a = builtin("list"));
    members["stopped_early"] = nb::none();
    // From here on the members have no annotation, so they are neither constructor arguments nor
    // part of what asdict returns.
    members["memory_growth_mb"] =
        read_only(&memory_growth_mb, "def memory_growth_mb(self) -> float",
                  "Growth of ``rss_mb`` in MiB from the second sample to the last (0.0\n"
                  "with fewer than 3 samples); not rounded, negative when memory fell.");
    members["throughput_drop"] =
        read_only(&throughput_drop, "def throughput_drop(self) -> float",
                  "Relative fall of throughput from the first quarter of the run (after\n"
                  "the first sample) to the last quarter, counting only samples with a\n"
                  "positive throughput: 0.0 up to 1.0; 1.0 when the first quarter has a\n"
                  "positive throughput and the last quarter none, 0.0 with fewer than 8\n"
                  "samples, when the first quarter has no positive throughput or when\n"
                  "throughput rose.");
    members["last"] = read_only(&last, "def last(self) -> Sample | None",
                                "The newest sample, or None when there is none.");
    // nb::is_method makes the function bind to the instance, so that it is called as
    // report.as_dict().
    members["as_dict"] =
        nb::cpp_function(&as_dict, nb::is_method(), nb::name("as_dict"),
                         nb::sig("def as_dict(self) -> dict[str, typing.Any]"),
                         "The report as written to JSON: a new dictionary with product_id,\n"
                         "seconds (1 decimal), n_samples, memory_growth_mb (1 decimal),\n"
                         "throughput_drop (3 decimals), stopped_early, totals (the last sample's\n"
                         "fields, or None) and samples (every sample's fields, oldest first).");
    return make_data_class("SoakReport", kReportDoc, ann, members);
}

}  // namespace soak
