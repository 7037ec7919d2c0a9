# Every tst_<unit>.cpp in a component's tests/ folder is one Qt Test that
# ctest runs under the file's name. Shared fakes live in tests/fakes/; they
# are compiled once per folder into a small library that the tests link.
#
# The test files of one folder are compiled into one program, a test batch,
# in unity batches (docs/building.md): the headers and templates the files
# share are compiled once per batch rather than once per file. ctest runs
# each test as `<batch> <test>`, and the build puts a link named after each
# test beside the batch, so `build/<folder>/tst_<unit>` runs that test alone
# as before. A file-local name (a helper or fixture in an anonymous
# namespace) is therefore unique within its folder. A test file that defines
# its own main() is built as a program of its own.
#
# Each test also has a target of its own name, so add_dependencies(tst_<unit>
# ...) works; what must be compiled or linked into a test goes to the program
# that holds it: lumaris_test_program(program tst_<unit>).

option(LUMARIS_TEST_BATCHES "Compile each tests/ folder into one test program" ON)
set(LUMARIS_TEST_BATCH_SIZE 16 CACHE STRING "Test files in one unity batch of a test program")
# Test code is compiled for a quick build, not a quick run: the code under
# test keeps the build type's flags. Empty for the build type's own flags.
set(LUMARIS_TEST_COMPILE_OPTIONS "-O0;-g1" CACHE STRING "Compile options of test programs and fakes only")

set(LUMARIS_TEST_BATCH_HEADER ${CMAKE_CURRENT_LIST_DIR}/../packages/lumaris_base/testing/batch/test_batch.h)

function(lumaris_test_code target)
  target_compile_options(${target} PRIVATE ${LUMARIS_TEST_COMPILE_OPTIONS})
endfunction()

# The program that holds the test or fuzz target `test`: its batch, or its
# own program (empty when there is no such test in this build).
function(lumaris_test_program out test)
  set(program "")
  if(TARGET ${test})
    get_target_property(program ${test} LUMARIS_TEST_PROGRAM)
    if(NOT program)
      set(program ${test})
    endif()
  endif()
  set(${out} ${program} PARENT_SCOPE)
endfunction()

function(lumaris_add_tests dir)
  # The fuzzing build folder holds the fuzz targets only.
  if(LUMARIS_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/tst_*.cpp")
  file(GLOB fakes CONFIGURE_DEPENDS "${dir}/fakes/*.cpp" "${dir}/fakes/*.h")
  if(NOT tests)
    return()
  endif()
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
  set(fakes_lib "")
  if(fakes)
    string(MAKE_C_IDENTIFIER "fakes_${rel}" fakes_lib)
    add_library(${fakes_lib} STATIC ${fakes})
    target_include_directories(${fakes_lib} PUBLIC ${dir})
    target_link_libraries(${fakes_lib} PUBLIC ${ARG_LIBS} lumaris_base_testing Qt6::Test)
    lumaris_unity_build(${fakes_lib})
  endif()

  set(batched "")
  set(alone "")
  foreach(src ${tests})
    file(READ ${src} text)
    if(LUMARIS_TEST_BATCHES AND NOT text MATCHES "(^|\n)int main\\(")
      list(APPEND batched ${src})
    else()
      list(APPEND alone ${src})
    endif()
  endforeach()

  set(batch "")
  if(batched)
    string(MAKE_C_IDENTIFIER "${rel}" batch)
    add_executable(${batch} ${batched})
    target_include_directories(${batch} PRIVATE ${dir})
    target_link_libraries(${batch} PRIVATE ${fakes_lib} ${ARG_LIBS} lumaris_base_testing lumaris_test_batch_main Qt6::Test)
    target_compile_options(${batch} PRIVATE -include ${LUMARIS_TEST_BATCH_HEADER})
    lumaris_unity_build(${batch} ${LUMARIS_TEST_BATCH_SIZE})
    lumaris_test_code(${batch})
  endif()
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    if(src IN_LIST batched)
      add_custom_command(TARGET ${batch} POST_BUILD COMMAND ln -sfn $<TARGET_FILE_NAME:${batch}> ${name}
        WORKING_DIRECTORY $<TARGET_FILE_DIR:${batch}> VERBATIM)
      add_custom_target(${name})
      add_dependencies(${name} ${batch})
      set_target_properties(${name} PROPERTIES LUMARIS_TEST_PROGRAM ${batch})
      add_test(NAME ${name} COMMAND ${batch} ${name})
    else()
      add_executable(${name} ${src})
      target_include_directories(${name} PRIVATE ${dir})
      target_link_libraries(${name} PRIVATE ${fakes_lib} ${ARG_LIBS} lumaris_base_testing Qt6::Test)
      lumaris_test_code(${name})
      set_target_properties(${name} PROPERTIES LUMARIS_TEST_PROGRAM ${name})
      add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES TIMEOUT 600
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LUMARIS_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUMARIS_BINARY_DIR=${CMAKE_BINARY_DIR}")
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  endforeach()
endfunction()
