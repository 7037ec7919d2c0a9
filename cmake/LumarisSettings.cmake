# Build settings of the app. Development builds default to the local stand-in
# API and its development keys; release builds carry no key unless the build
# is given the fleet's real values.
string(STRIP "${LUMARIS_MODE}" _mode)
string(TOLOWER "${_mode}" _mode)
if(_mode STREQUAL "dev")
  set(_default_psk "00112233445566778899aabbccddeeff")
  set(_default_fleet "1:9fed7e8c17387560e92cc6462a68049657246a09bfa8ade7aefe589672016366")
else()
  set(_default_psk "")
  set(_default_fleet "")
endif()
set(LUMARIS_PSK_TEXT "${_default_psk}" CACHE STRING "Pre-shared key text the app seals API requests with (32 lower-case hex characters)")
set(LUMARIS_FLEET_KEY "${_default_fleet}" CACHE STRING "Fleet key of the API: <id>:<64 hex digits of the X25519 public key>")
# A release build without the fleet's keys makes an app that cannot reach
# the service: it only says so at start. Said here, and again by the package
# step (scripts/make-package.sh).
if(NOT _mode STREQUAL "dev" AND (LUMARIS_FLEET_KEY STREQUAL "" OR LUMARIS_PSK_TEXT STREQUAL ""))
  message(WARNING "This release build holds no fleet key: its app will not start (it shows only a sentence "
    "saying so). Give the fleet's keys: -DLUMARIS_FLEET_KEY=<id>:<64 hex digits> -DLUMARIS_PSK_TEXT=<32 hex digits> "
    "(make package PACKAGE_SETTINGS=\"...\").")
endif()
set(LUMARIS_BASE_OVERRIDE "" CACHE STRING "Comma-separated API base URLs that replace the configured ones")
# Where release builds send error reports ("https://<key>@<host>/<project>");
# empty: no reports are sent. Given to the release build, never kept here.
set(LUMARIS_REPORT_DSN "" CACHE STRING "Error-report address of release builds")
set(LUMARIS_APP_VERSION "${PROJECT_VERSION}" CACHE STRING "App version shown to the API")
set(LUMARIS_HELPER_PROGRAM "/usr/lib/lumaris/lumaris-helper" CACHE STRING "Installed path of the helper service program")
set(LUMARIS_APP_PROGRAM "/usr/lib/lumaris/lumaris" CACHE STRING "Installed path of the app program the helper serves")
configure_file(${CMAKE_CURRENT_LIST_DIR}/lumaris_build_settings.h.in
  ${CMAKE_BINARY_DIR}/generated/lumaris_build_settings.h @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
