#pragma once
// The one check every offered OpenVPN profile goes through before it is
// shown or stored: size and encoding, the profile limit, what the profile
// may do (programs, files, the management interface), file references it
// does not carry inline, client or server, a usable remote, duplicates, and
// a name to suggest. Profiles are read the way openvpn and the helper read
// them (lumaris_base/ovpn), and the text to be stored is judged once more as
// the helper will receive it (own profiles are sent as stored), so nothing
// is accepted here that the helper would refuse at connect time. Pure
// functions; nothing is kept or logged.

#include <lumaris_base/ovpn/profile_judgement.h>
#include <lumaris_base/ovpn/profile_reader.h>
#include <lumaris_vpn/ovpn_profile.h>

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>

namespace lumaris::app {

// At most this many own profiles are kept.
inline constexpr int kMaxProfiles = 20;
// The largest profile accepted: what the helper runs, less the room the
// engine's attempt settings may take (253,952 bytes). Control characters
// are refused, so the "start" request that carries a profile is at most
// twice this size (a quote or backslash is escaped with one more byte).
inline constexpr qsizetype kMaxImportBytes = ovpn::kMaxProfileBytes - vpn::kRewriteReserveBytes;

enum class ImportError {
    tooLarge,     // above kMaxImportBytes
    binary,       // a NUL, or not UTF-8
    limitReached, // kMaxProfiles are stored
    empty,        // nothing left after normalisation
    notClient,    // a server profile, or not a client profile
    noRemote,     // no usable "remote" line
    missingFiles, // key material named by file instead of inline
    duplicate,    // the same sanitised text is stored
    unsupported,  // what the helper would refuse: an option or inline block the
                  // directive table does not know, a line openvpn cannot read,
                  // a proxy credentials file; `problem` says which, and where
};

// The value name: also the telemetry result and the text key's last part.
QString importErrorName(ImportError error);

struct ImportCheck {
    std::optional<QString> text;            // accepted: the sanitised text to store
    std::optional<vpn::OvpnProfile> profile; // accepted, missingFiles, duplicate: the digest
    QString suggestedName;
    std::optional<ImportError> error;
    QStringList missingFiles;
    QStringList removedLines;               // accepted: what was removed or reduced
    std::optional<QString> duplicateOf;     // duplicate: the stored profile's name
    // unsupported: what the helper would refuse, with the line of the
    // offered text it stands on ("line 7: unknown option \"foo\"").
    std::optional<QString> problem;
    // unsupported, for a reason the user can act on: its name (the text key
    // "profiles.problem.<name>"), and its arguments with "line".
    std::optional<QString> problemKey;
    QVariantMap problemArgs;

    bool accepted() const { return !error.has_value(); }
};

struct SanitizedProfile {
    bool readable = false; // openvpn reads it (else `unsupported` says why)
    bool isClient = false;
    bool isServer = false;
    // Set when the profile cannot be read as openvpn reads it, or holds
    // what the helper refuses outright; the lists and the text are then empty.
    std::optional<QString> unsupported;
    // The same refusal, its line that of the offered text.
    std::optional<ovpn::Refusal> refusal;
    QStringList missingFiles; // in file order
    QStringList removedLines; // trimmed, in file order
    QString text;
    // For each line of `text`, the line of the judged text it came from.
    QList<int> lineOrigins;
};

// Stored profiles as the check sees them: sanitised text -> name.
using StoredProfileTexts = QMap<QString, QString>;

ImportCheck checkImportBytes(const QByteArray &bytes, int storedCount, const StoredProfileTexts &stored,
                             const std::optional<QString> &fileName = std::nullopt);
ImportCheck checkImportText(const QString &text, int storedCount, const StoredProfileTexts &stored,
                            const std::optional<QString> &fileName = std::nullopt);

// Judges a normalised profile text (LF line ends, no byte-order mark), whose
// first line is line `firstLine` of what the user offered.
SanitizedProfile sanitizeProfile(const QString &text, int firstLine = 1);

// A name for a profile from its file name, else its first remote's host,
// else "Profile"; made unique against the stored names with " (2)", ...
QString suggestProfileName(const std::optional<QString> &fileName, const std::optional<QString> &host,
                           const QStringList &storedNames);

} // namespace lumaris::app
