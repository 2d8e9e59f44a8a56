"""Whether this test process runs the sanitized build (its runtime is loaded)."""


def under_asan() -> bool:
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()
