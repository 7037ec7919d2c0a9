#pragma once
// What the helper makes of a profile before OpenVPN runs it as
// administrator: the profile read the way openvpn reads it, judged by the
// helper's column of the directive table, and written back from that reading
// (each kept directive from its fields, each block from its tag and
// content), so that nothing openvpn reads can differ from what was judged.
// It lives here rather than in the helper so that the app's import check can
// judge a profile exactly as the helper will receive it.

#include "profile_judgement.h"

#include <QByteArrayView>
#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::ovpn {

struct OpenvpnSanitized {
    // Set when the profile is refused; the other fields are then empty.
    std::optional<Refusal> refusal;
    QByteArray text;     // the profile openvpn gets, one line per directive, each ended by "\n"
    QStringList removed; // what was dropped, sorted in byte order, each once
    bool needsCredentials = false;

    bool ok() const { return !refusal.has_value(); }
    // The refusal's text ("profile refused: " goes before it in the helper).
    QString error() const { return refusal ? refusal->text() : QString(); }
};

OpenvpnSanitized sanitizeForOpenvpn(QByteArrayView profile);

// Every "\r" that ends a line goes, however many there are: openvpn reads
// them as blanks, and taking only one would leave a text that a second pass
// changes again.
QByteArray withoutCarriageReturns(QByteArrayView text);

} // namespace lumaris::ovpn
