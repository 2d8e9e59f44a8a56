/*
 * Drives one soak run through Python objects: run creates the report, reads the clock, starts the
 * engine, hands the loop to take_samples and then passes through finish before it returns or
 * rethrows. take_samples turns each engine status into a Sample by way of build_sample and appends
 * it to the report, which is the state these steps share. Errors raised while sampling are held
 * back until finish has run, so the engine is stopped first.
 */
#include "runner.hpp"

#include "host.hpp"

#include <optional>

namespace soak {

namespace {

using namespace nb::literals;

nb::object now() {
    return global("time").attr("time")();
}

// int(status.<name> or 0), the count conversion of a status attribute.
nb::object count(nb::handle status, const char* name) {
    nb::object zero = nb::int_(0);
    nb::object value = getattr_or(status, name, zero);
    return builtin("int")(truthy(value) ? value : zero);
}

nb::object build_sample(nb::handle elapsed, nb::handle status) {
    nb::object t = round_to(elapsed, 1);
    nb::object bytes = global("rss_bytes")();
    // Bytes become mebibytes with one decimal: 157286400 / 1048576 gives 150.0.
    nb::object rss_mb = round_to(bytes / nb::int_(1048576), 1);
    nb::object total = count(status, "total");
    nb::object ok = count(status, "ok");
    nb::object ng = count(status, "ng");
    nb::object error = count(status, "error");
    nb::object dropped = count(status, "dropped");
    nb::object engine_state = getattr_or(status, "state", nb::none());
    // Falls back twice: a status without a state gives None, and None has no value attribute, so
    // the sample shows "?" instead of raising.
    nb::object state = builtin("str")(getattr_or(engine_state, "value", nb::str("?")));
    nb::object zero = nb::float_(0.0);
    nb::object rate = getattr_or(status, "throughput_per_min", zero);
    nb::object throughput = builtin("float")(truthy(rate) ? rate : zero);
    return global("Sample")("t"_a = t, "rss_mb"_a = rss_mb, "total"_a = total, "ok"_a = ok,
                            "ng"_a = ng, "error"_a = error, "dropped"_a = dropped,
                            "state"_a = state, "throughput"_a = throughput);
}

// The turns of a run, until the time is up or the engine stops by itself.
void take_samples(nb::handle report, nb::handle engine, nb::handle seconds, nb::handle every,
                  nb::handle on_sample, nb::handle started) {
    for (;;) {
        nb::object elapsed = now() - started;
        nb::object status = engine.attr("status")();
        nb::object sample = build_sample(elapsed, status);
        report.attr("samples").attr("append")(sample);
        if (truthy(on_sample)) on_sample(sample);
        // Asked only after the sample is stored, so the report also holds the state in which the
        // engine stopped. It comes before the time check, so an engine that stops in the last turn
        // still sets stopped_early.
        if (!truthy(engine.attr("is_running")())) {
            report.attr("stopped_early") =
                nb::str("engine state is {}").format(sample.attr("state"));
            return;
        }
        // Uses the unrounded elapsed time, not the sample's t, which is rounded to one decimal.
        if (compare(elapsed, seconds, Py_GE)) return;
        // With seconds = 45 and every = 30, the turn at 0 sleeps 30 and the turn at 30 sleeps
        // min(30, 15) = 15. At 44.97 the remainder of 0.03 is raised to 0.1, which avoids a burst
        // of tiny sleeps before the end. The floor applies to the remainder only, so a smaller
        // every is still used as given.
        nb::object remaining = builtin("max")(seconds - elapsed, 0.1);
        global("time").attr("sleep")(builtin("min")(every, remaining));
    }
}

// Records the measured duration and stops the engine, as the clean-up of a
// run; `pending` is the error on its way out, if any, and becomes the
// __context__ of any error raised here.
void finish(nb::handle report, nb::handle engine, nb::handle started, nb::handle pending) {
    // Stays empty after a normal run. When filled, it lasts until the function exits and so covers
    // both the clock reading and the stop call.
    std::optional<HandlingScope> handling;
    if (pending.is_valid()) handling.emplace(pending);
    try {
        report.attr("seconds") = now() - started;
    } catch (nb::python_error& e) {
        // The engine is stopped even when the clock fails here.
        HandlingScope inner(e.value());
        engine.attr("stop")();
        throw;
    }
    engine.attr("stop")();
}

nb::object run(nb::handle engine, nb::handle product_id, nb::handle seconds, nb::handle every,
               nb::handle on_sample) {
    // Built before the engine is touched, so a failure here leaves nothing to stop.
    nb::object report = global("SoakReport")(product_id);
    nb::object started = now();
    // Outside the try block: if start raises, the error goes straight to the caller and finish is
    // not run. The clock was read just before, so the recorded duration includes the start itself.
    engine.attr("start")(product_id);

    // Holds the error across the clean-up, in the role of Python's try/finally. It must outlive
    // the call to finish, which gets only a handle to the error's value.
    std::optional<nb::python_error> pending;
    try {
        take_samples(report, engine, seconds, every, on_sample, started);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            pending.emplace(std::move(e));
        } else {
            // Setting the attribute can itself raise; that error is kept as pending too, so the
            // engine is still stopped.
            try {
                HandlingScope handling(e.value());
                report.attr("stopped_early") = nb::str("stopped by the operator");
            } catch (nb::python_error& inner) {
                pending.emplace(std::move(inner));
            }
        }
    }
    finish(report, engine, started, pending ? pending->value() : nb::handle());
    // Reached only if finish did not raise; otherwise its error leaves run in place of the pending
    // one.
    if (pending) throw std::move(*pending);
    return report;
}

constexpr const char* kRunDoc =
    "Run the engine for one soak run and return its SoakReport.\n\n"
    "Calls ``engine.start(product_id)``, then takes a Sample at once and after\n"
    "every ``every`` seconds (the last pause cut to the remaining time, at\n"
    "least 0.1 s) until ``seconds`` have passed or ``engine.is_running()``\n"
    "turns false. Each sample is appended to the report and handed to\n"
    "``on_sample`` when that is given. A KeyboardInterrupt ends the run early\n"
    "with ``stopped_early`` set to \"stopped by the operator\"; any other error\n"
    "propagates. Whenever the start succeeded, the measured duration is stored\n"
    "and ``engine.stop()`` is called exactly once.";

}  // namespace

void def_run(nb::module_& m) {
    // The signature text below is written by hand, so a changed argument or default must be
    // updated in both places.
    m.def("run", &run, "engine"_a, "product_id"_a, "seconds"_a, "every"_a = 30.0,
          "on_sample"_a = nb::none(),
          nb::sig("def run(engine: tovira.engine.Engine, product_id: str, seconds: float, "
                  "every: float = 30.0, on_sample: collections.abc.Callable[[Sample], "
                  "typing.Any] | None = None) -> SoakReport"),
          kRunDoc);
}

}  // namespace soak
