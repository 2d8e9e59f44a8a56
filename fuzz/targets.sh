# The fuzz targets and the sources each one is built from (sourced by the
# scripts beside it). Target <name> lives in fuzz/<name>_fuzz.cpp.
FUZZ_TARGETS=(reverse_reader)

target_sources() {
  case "$1" in
    reverse_reader) echo "src/journal/core/reverse_reader.cpp" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

target_libs() {
  case "$1" in
    *) echo "" ;;
  esac
}
