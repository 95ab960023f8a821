# The libFuzzer targets in fuzz/, built by clang as a project of their own (the main build
# is g++), and their test: each target runs for 60 s from its committed seed corpus, new
# inputs going to a folder in the build tree.
find_program(ORVEX_FUZZ_CXX NAMES clang++-16)
if(NOT ORVEX_FUZZ_CXX)
  message(WARNING "clang++-16 not found (scripts/install-deps installs it): no fuzz tests")
  return()
endif()

include(ExternalProject)
ExternalProject_Add(orvex_fuzz
  SOURCE_DIR ${PROJECT_SOURCE_DIR}/fuzz
  BINARY_DIR ${PROJECT_BINARY_DIR}/fuzz
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${ORVEX_FUZZ_CXX} -DCMAKE_BUILD_TYPE=RelWithDebInfo
  BUILD_ALWAYS ON
  INSTALL_COMMAND ""
)

set(fuzz_work ${PROJECT_BINARY_DIR}/fuzz/work/mp4_reader)
add_test(NAME fuzz.mp4_reader_fuzz.run60s
  COMMAND sh -c "mkdir -p \"$1\" && exec \"$0\" -max_total_time=60 -timeout=10 -rss_limit_mb=2048 \"$1\" \"$2\""
          ${PROJECT_BINARY_DIR}/fuzz/mp4_reader_fuzz ${fuzz_work} ${PROJECT_SOURCE_DIR}/fuzz/corpus/mp4_reader)
set_tests_properties(fuzz.mp4_reader_fuzz.run60s PROPERTIES LABELS fuzz TIMEOUT 180)
