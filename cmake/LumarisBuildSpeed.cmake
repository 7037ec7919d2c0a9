# How the libraries build fast from a cold cache (a fresh clone's `make run`):
# precompiled headers of the heavy, stable outside headers (Qt, QCoro,
# nlohmann json, the standard library). docs/building.md has the figures.
#
# Nothing of our own goes into a precompiled header: a change to one of our
# headers must not rebuild every file of a library.

set(lumaris_pch_std <optional> <functional> <memory> <vector> <string> <chrono> <coroutine>
  <variant> <deque> <map> <algorithm> <utility> <stdexcept> <exception> <type_traits>)
set(lumaris_pch_core <QtCore/QObject> <QtCore/QString> <QtCore/QStringList> <QtCore/QByteArray>
  <QtCore/QList> <QtCore/QHash> <QtCore/QMap> <QtCore/QSet> <QtCore/QVariant> <QtCore/QPointer>
  <QtCore/QTimer> <QtCore/QFile> <QtCore/QDir> <QtCore/QFileInfo> <QtCore/QUrl> <QtCore/QDateTime>
  <QtCore/QRegularExpression> <QtCore/QScopeGuard> <QtCore/QCoreApplication>
  <QCoro/QCoroTask> <nlohmann/json.hpp>)
set(lumaris_pch_network <QtNetwork/QHostAddress> <QtNetwork/QAbstractSocket> <QtNetwork/QTcpSocket>
  <QtNetwork/QTcpServer>)
set(lumaris_pch_qml <QtGui/QGuiApplication> <QtQml/qqml.h> <QtQml/qqmlregistration.h>
  <QtQml/QQmlEngine> <QtQml/QQmlComponent> <QtQml/QQmlContext> <QtQml/qqmlprivate.h>
  <QtQml/QJSValue> <QtQuick/QQuickItem> <QtQuick/QQuickWindow>)

# lumaris_precompile(<target> [QML] [REUSE <other>]): the target's files
# start from one precompiled header. QML adds the Qt Quick headers (for
# targets that link Qt Quick). REUSE takes <other>'s header instead of
# building one, for targets whose flags and definitions agree with it.
function(lumaris_precompile target)
  cmake_parse_arguments(ARG "QML" "REUSE" "" ${ARGN})
  if(LUMARIS_FUZZ OR NOT TARGET ${target})
    return()
  endif()
  if(ARG_REUSE)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE})
    return()
  endif()
  set(headers ${lumaris_pch_std} ${lumaris_pch_core} ${lumaris_pch_network})
  if(ARG_QML)
    list(APPEND headers ${lumaris_pch_qml})
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# lld links the app library several times faster than the default linker,
# and the app library's link is the last step before the first window.
find_program(LUMARIS_LLD ld.lld)
if(LUMARIS_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_link_options(-fuse-ld=lld)
endif()
