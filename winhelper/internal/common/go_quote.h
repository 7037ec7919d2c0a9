#pragma once
// Texts in double quotes with backslash escapes, as the helper's messages and
// log lines quote them ("%q"): quote and backslash escaped, the usual control
// characters by their short escapes (\n, \t, ...), other control and
// non-printing characters by their code (\x01, \u2028), printable characters
// as they are. A quoted text is always one line and shows what it holds.

#include <QString>
#include <QStringView>

namespace lumaris::helper {

QString goQuote(QStringView text);

} // namespace lumaris::helper
