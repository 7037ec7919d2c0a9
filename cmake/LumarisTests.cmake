# Every tst_<unit>.cpp in a component's tests/ folder becomes one Qt Test
# executable that ctest runs. Shared fakes live in tests/fakes/ and are
# compiled into each test of that folder.
function(lumaris_add_tests dir)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${dir}/tst_*.cpp")
  file(GLOB fakes CONFIGURE_DEPENDS "${dir}/fakes/*.cpp" "${dir}/fakes/*.h")
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src} ${fakes})
    target_include_directories(${name} PRIVATE ${dir})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} lumaris_base_testing Qt6::Test)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 600
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;LUMARIS_SOURCE_DIR=${CMAKE_SOURCE_DIR};LUMARIS_BINARY_DIR=${CMAKE_BINARY_DIR}")
    if(ARG_LABELS)
      set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    endif()
  endforeach()
endfunction()
