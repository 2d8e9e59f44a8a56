# Native reading of history lines with simdjson, when it is available.
# -DTOVIRA_USE_SIMDJSON=OFF builds without it: every line then goes through
# the host's json.loads.
option(TOVIRA_USE_SIMDJSON "Read history lines natively with simdjson when it is found" ON)

target_sources(inspection_journal PRIVATE record_parser.cpp fast_query.cpp)
if(TOVIRA_USE_SIMDJSON)
  find_package(simdjson CONFIG QUIET)
endif()
if(TOVIRA_USE_SIMDJSON AND simdjson_FOUND)
  target_sources(journal_core PRIVATE core/json_line.cpp)
  target_link_libraries(journal_core PUBLIC simdjson::simdjson)
  target_compile_definitions(journal_core PUBLIC TOVIRA_HAVE_SIMDJSON)
  target_sources(inspection_journal PRIVATE host_json.cpp)
endif()
