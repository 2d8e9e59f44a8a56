# The fuzz targets and the sources each one is built from (sourced by the
# scripts beside it). Target <name> lives in fuzz/<name>_fuzz.cpp.
FUZZ_TARGETS=(reverse_reader)
# The native JSON line reader is built only where simdjson is (see
# src/journal/fast_json.cmake), so its target follows the same rule.
if [ -f src/journal/core/json_line.cpp ] && [ -f /usr/include/simdjson.h ]; then
  FUZZ_TARGETS+=(json_line record_count)
else
  echo "note: fuzz targets json_line and record_count skipped (no simdjson or no native JSON reader)" >&2
fi

target_sources() {
  case "$1" in
    reverse_reader) echo "src/journal/core/reverse_reader.cpp" ;;
    json_line) echo "src/journal/core/json_line.cpp" ;;
    record_count) echo "src/journal/core/record_line.cpp src/journal/core/record_count.cpp src/journal/core/reverse_reader.cpp src/journal/core/json_line.cpp" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

target_libs() {
  case "$1" in
    json_line | record_count) echo "-lsimdjson" ;;
    *) echo "" ;;
  esac
}
