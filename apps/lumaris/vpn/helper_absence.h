#pragma once
// Why the app has no VPN engine, as the user is told it (on the connection
// panel and in diagnostics).

#include <lumaris_base/value_names.h>

namespace lumaris::app {

enum class HelperAbsence {
    // Nothing answered on the helper's port, it stayed silent, or what
    // answered is not the installed helper.
    notRunning,
    // The helper closed the connection before its hello, and this user is
    // neither root nor in the helper's group.
    notMember,
    // The same, though this user is root or a member: the helper does not
    // take this program (a copy of the app, say).
    notAdmitted,
    // Another user of this computer has the VPN's tunnel or kill switch up.
    inUse,
};

inline constexpr ValueNames<HelperAbsence, 4> kHelperAbsenceNames{{
    {HelperAbsence::notRunning, "notRunning"},
    {HelperAbsence::notMember, "notMember"},
    {HelperAbsence::notAdmitted, "notAdmitted"},
    {HelperAbsence::inUse, "inUse"},
}};

inline QString helperAbsenceName(HelperAbsence absence) { return nameInTable(kHelperAbsenceNames, absence); }

} // namespace lumaris::app
