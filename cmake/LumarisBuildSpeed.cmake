# How a fresh clone's `make run` builds quickly from a cold cache
# (docs/building.md has the figures).

# lld links the app library several times faster than the default linker,
# and the app library's link is the last step before the first window.
find_program(LUMARIS_LLD ld.lld)
if(LUMARIS_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()

# Debug info: "full" (the build type's own, every local in gdb) or "lines"
# (line tables only: a backtrace still names files and lines, and a file
# compiles about a fifth faster). CI's build uses "lines" (Makefile). The code
# generated is the same either way.
set(LUMARIS_DEBUG_INFO "full" CACHE STRING "Debug info of the build: full or lines")
set_property(CACHE LUMARIS_DEBUG_INFO PROPERTY STRINGS full lines)
if(LUMARIS_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
elseif(NOT LUMARIS_DEBUG_INFO STREQUAL "full")
  message(FATAL_ERROR "LUMARIS_DEBUG_INFO is full or lines, not ${LUMARIS_DEBUG_INFO}")
endif()

# Unity batches: a library's files are compiled a few at a time in one
# translation unit, so the templates they share (coroutines, json, Qt's
# containers) are instantiated and optimised once per batch, not once per
# file. Every file-local name in a batched library is therefore unique
# within its library. Developers who rebuild one file often can turn the
# batches off: -DLUMARIS_UNITY_BUILD=OFF.
option(LUMARIS_UNITY_BUILD "Compile the libraries in unity batches" ON)
set(LUMARIS_UNITY_BATCH_SIZE 8 CACHE STRING "Default number of files in a unity batch")
# Each library as one batch: a check that every file-local name is unique
# within its library whatever the batches, slow and not for daily use.
option(LUMARIS_UNITY_WHOLE_LIBRARIES "Compile each batched library as a single unity batch" OFF)

function(lumaris_unity_build target)
  if(NOT LUMARIS_UNITY_BUILD)
    return()
  endif()
  set(batch ${LUMARIS_UNITY_BATCH_SIZE})
  if(ARGC GREATER 1)
    set(batch ${ARGV1})
  endif()
  if(LUMARIS_UNITY_WHOLE_LIBRARIES)
    set(batch 0)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  # A file-local type held by a member of a type from another file of the
  # batch is no fault here: each batch is still one library's own code.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()
