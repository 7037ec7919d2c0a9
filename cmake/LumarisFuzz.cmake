# Fuzz targets. Every fuzz_<parser>.cpp in a component's fuzz/ folder defines
# LLVMFuzzerTestOneInput for one parser that takes bytes from outside, and its
# seed corpus lives in fuzz/corpus/<parser>/.
#
# Normal build (g++): each target is linked with a replay main that feeds every
# corpus file once to the target, and runs as an ordinary test (fuzz_<parser>).
# LUMARIS_FUZZ build (clang, a build folder of its own, see scripts/fuzz.sh):
# everything is compiled with ASan and UBSan and coverage for libFuzzer, and
# each target is a libFuzzer program; no tests are built.

option(LUMARIS_FUZZ "Build the libFuzzer targets with ASan and UBSan (clang, a build folder of its own)" OFF)

if(LUMARIS_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMARIS_FUZZ needs clang (configure with -DCMAKE_CXX_COMPILER=clang++)")
  endif()
  # UBSan's "function" check puts data before each function, which clang 14
  # cannot do for the split parts of a coroutine; everything else is checked.
  set(_sanitizers -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=all)
  add_compile_options(${_sanitizers} -fsanitize=fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(${_sanitizers})
endif()

function(lumaris_add_fuzz_targets dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB targets CONFIGURE_DEPENDS "${dir}/fuzz_*.cpp")
  foreach(src ${targets})
    get_filename_component(name ${src} NAME_WE)
    string(REGEX REPLACE "^fuzz_" "" parser ${name})
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} lumaris_fuzzing)
    if(LUMARIS_FUZZ)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY LUMARIS_FUZZ_TARGETS ${name})
    else()
      target_link_libraries(${name} PRIVATE lumaris_fuzz_replay)
      lumaris_test_code(${name})
      add_test(NAME ${name} COMMAND ${name} ${dir}/corpus/${parser})
      set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    endif()
  endforeach()
endfunction()

# The LUMARIS_FUZZ build's "fuzz_targets": every target (the rest of the tree
# is only built as far as they need it).
function(lumaris_add_fuzz_target_group)
  get_property(targets GLOBAL PROPERTY LUMARIS_FUZZ_TARGETS)
  if(LUMARIS_FUZZ AND targets)
    add_custom_target(fuzz_targets DEPENDS ${targets})
  endif()
endfunction()
