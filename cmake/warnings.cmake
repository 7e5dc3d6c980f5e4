# One place for compiler options; every target takes them through
# vorpix_target_options() instead of global flags.
set(VORPIX_WARNINGS -Wall -Wextra -Wpedantic)

# vorpix_target_options(<target> [UNSANITIZED])
# UNSANITIZED leaves out the sanitizers and the fuzzing coverage: for a
# program run under operating-system limits that a sanitized process
# cannot keep (its shadow memory alone passes any memory limit).
function(vorpix_target_options target)
  cmake_parse_arguments(ARG "UNSANITIZED" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE ${VORPIX_WARNINGS}
    # Several measures are specified bit for bit: no fused multiply-add
    # contraction, and never fast-math.
    -ffp-contract=off -fno-fast-math)
  if(VORPIX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(VORPIX_SANITIZE AND NOT ARG_UNSANITIZED)
    # Undefined behaviour ends the test that meets it, as a memory error does.
    # -O1 (a Debug build alone does not optimise) keeps the pixel loops fast
    # enough for the whole test suite to run under the sanitizers in CI.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined
                           -fno-sanitize-recover=all -fno-omit-frame-pointer -O1)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(VORPIX_FUZZ AND NOT ARG_UNSANITIZED)
    # Coverage for libFuzzer (tests/fuzz/coverage_counters.cpp takes the
    # trace-pc calls); only the target fuzzers links in this build.
    target_compile_options(${target} PRIVATE -fsanitize-coverage=trace-pc,trace-cmp)
  endif()
endfunction()
