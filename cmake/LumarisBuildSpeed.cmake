# How a fresh clone's `make run` builds quickly from a cold cache
# (docs/building.md has the figures).

# lld links the app library several times faster than the default linker,
# and the app library's link is the last step before the first window.
find_program(LUMARIS_LLD ld.lld)
if(LUMARIS_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()
