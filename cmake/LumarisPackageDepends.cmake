# Read by cpack when it makes the package (CPACK_PROJECT_CONFIG_FILE): the
# dependencies that dpkg-shlibdeps cannot see, each the package that owns a
# file the program needs, as dpkg knows it on the machine that builds:
# - the QML modules the screens import, with the modules those import in
#   turn (their qmldir's imports, their sub-modules and their own QML files);
# - the image format plugins for the pictures among the app's assets;
# - the files the programs run or read by their paths.
# Nothing here is written down by hand but those paths.

cmake_policy(VERSION 3.25)

if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(_owners "")

# Adds the package that owns `path` ("dpkg -S"); a file no package owns ends
# the packaging, since the package would not work without it.
# A path may be a link (/usr/sbin/ip), and on a merged /usr dpkg knows a
# program by its name under /bin or /sbin.
function(_lumaris_owner path)
  file(REAL_PATH "${path}" real)
  set(candidates "${path}" "${real}")
  foreach(candidate "${path}" "${real}")
    if(candidate MATCHES "^/usr(/(s?bin|lib)/.*)$")
      list(APPEND candidates "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(found "")
  foreach(candidate ${candidates})
    execute_process(COMMAND dpkg-query --search "${candidate}" OUTPUT_VARIABLE found RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT found STREQUAL "")
      break()
    endif()
    set(found "")
  endforeach()
  if(found STREQUAL "")
    message(FATAL_ERROR "no package owns ${path}, which Lumaris needs")
  endif()
  # "qml6-module-qtquick:amd64: /usr/lib/...": the first owner's name.
  string(REGEX MATCH "^[^:,]+" owner "${found}")
  set(owners ${_owners})
  list(APPEND owners "${owner}")
  set(_owners ${owners} PARENT_SCOPE)
endfunction()

# The module URIs that `import` lines name in the QML files under `folder`.
# Skipped: file selector folders "+<style>" other than the app's own style,
# and the "designer" folders (Qt Design Studio's, never loaded by a program).
function(_lumaris_imports_of_files folder out)
  file(GLOB_RECURSE files "${folder}/*.qml")
  set(uris "")
  foreach(file ${files})
    if((file MATCHES "/\\+" AND NOT file MATCHES "/\\+Material/") OR file MATCHES "/designer/")
      continue()
    endif()
    file(STRINGS "${file}" lines REGEX "^[ \t]*import[ \t]+[A-Za-z]")
    foreach(line ${lines})
      string(REGEX MATCH "import[ \t]+([A-Za-z][A-Za-z0-9_.]*)" _ "${line}")
      list(APPEND uris "${CMAKE_MATCH_1}")
    endforeach()
  endforeach()
  set(${out} ${uris} PARENT_SCOPE)
endfunction()

# --- QML modules ---------------------------------------------------------------
# A module the screens import must be installed here; one that only a Qt
# module's own QML file names (a control the app does not use) may be missing.
_lumaris_imports_of_files("${CPACK_LUMARIS_QML_SOURCES}" _required)
list(REMOVE_ITEM _required Lumaris) # the app's own module, in the app library
list(REMOVE_DUPLICATES _required)
set(_queue ${_required})
set(_seen "")
while(_queue)
  list(POP_FRONT _queue uri)
  if(uri IN_LIST _seen)
    continue()
  endif()
  list(APPEND _seen "${uri}")
  string(REPLACE "." "/" module_path "${uri}")
  set(module "${CPACK_LUMARIS_QT_QML}/${module_path}")
  file(GLOB children LIST_DIRECTORIES true "${module}/*")
  if(NOT EXISTS "${module}/qmldir")
    if(IS_DIRECTORY "${module}")
      # QtQml: its qmldir is built into the QML library and imports the
      # modules in its folder (QtQml.WorkerScript).
      foreach(child ${children})
        if(EXISTS "${child}/qmldir")
          cmake_path(GET child FILENAME name)
          list(APPEND _queue "${uri}.${name}")
        endif()
      endforeach()
    elseif(uri IN_LIST _required)
      message(FATAL_ERROR "the screens import the QML module ${uri}, which is not installed here")
    else()
      message(STATUS "QML module ${uri} (named by a Qt module's own file only) is not installed here: skipped")
    endif()
    continue()
  endif()
  _lumaris_owner("${module}/qmldir")
  list(GET _owners -1 module_owner)
  file(STRINGS "${module}/qmldir" lines REGEX "^(import|depends|default import)[ \t]")
  foreach(line ${lines})
    string(REGEX MATCH "^(default )?(import|depends)[ \t]+([A-Za-z][A-Za-z0-9_.]*)" _ "${line}")
    list(APPEND _queue "${CMAKE_MATCH_3}")
  endforeach()
  # Sub-modules of its own package, which its plugin loads by name
  # (QtQuick.Dialogs.quickimpl), and the modules its QML files import
  # (Qt.labs.folderlistmodel for the file dialog).
  foreach(child ${children})
    if(EXISTS "${child}/qmldir")
      execute_process(COMMAND dpkg-query --search "${child}/qmldir" OUTPUT_VARIABLE found ERROR_QUIET)
      string(REGEX MATCH "^[^:,]+" child_owner "${found}")
      if(child_owner STREQUAL module_owner)
        cmake_path(GET child FILENAME name)
        list(APPEND _queue "${uri}.${name}")
      endif()
    endif()
  endforeach()
  _lumaris_imports_of_files("${module}" imported)
  list(APPEND _queue ${imported})
endwhile()

# --- image formats ---------------------------------------------------------------
# PNG and JPEG are read by Qt itself; any other format needs its plugin.
file(GLOB_RECURSE _assets "${CPACK_LUMARIS_ASSETS}/*")
set(_formats "")
foreach(asset ${_assets})
  cmake_path(GET asset EXTENSION LAST_ONLY extension)
  string(TOLOWER "${extension}" extension)
  if(extension MATCHES "^\\.(webp|svg|gif|tiff|ico)$")
    string(SUBSTRING "${extension}" 1 -1 format)
    list(APPEND _formats "${format}")
  endif()
endforeach()
list(REMOVE_DUPLICATES _formats)
foreach(format ${_formats})
  _lumaris_owner("${CPACK_LUMARIS_QT_PLUGINS}/imageformats/libq${format}.so")
endforeach()

# --- files used by their paths ---------------------------------------------------
foreach(path ${CPACK_LUMARIS_USED_FILES})
  _lumaris_owner("${path}")
endforeach()

list(REMOVE_DUPLICATES _owners)
list(SORT _owners)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${_owners}")
message(STATUS "lumaris depends on (beside its libraries): ${CPACK_DEBIAN_PACKAGE_DEPENDS}")
