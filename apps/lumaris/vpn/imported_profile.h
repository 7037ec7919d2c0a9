#pragma once
// One own OpenVPN profile as the profile store keeps it, and its object in
// "profiles.json". The store itself lives with the profile screens; the VPN
// controller reads the id, the name and the sanitised text.

#include <lumaris_base/json.h>
#include <lumaris_base/time.h>

#include <QString>
#include <QStringList>

#include <optional>

namespace lumaris::app {

// How a profile came in; written by its value name.
enum class ProfileSource { file, paste, opened, link };

// "file", "paste", "opened", "link".
QString profileSourceName(ProfileSource source);
// The value of a name; none for anything else.
std::optional<ProfileSource> profileSourceFromName(const QString &name);

// Immutable: a change makes a copy (copyWith).
struct ImportedProfile {
    QString id;   // 12 lower-case hex digits
    QString name; // shown in lists
    QString ovpn; // the sanitised profile text
    Instant addedAt;
    ProfileSource source = ProfileSource::file;
    std::optional<QString> fileName;
    std::optional<Instant> lastUsedAt;
    std::optional<QString> username; // a password is never kept
    QStringList removed;              // directive lines the sanitiser removed or reduced

    // A copy with the given values; one not given keeps the old value, so a
    // stored user name cannot be cleared through it.
    ImportedProfile copyWith(std::optional<QString> newName = std::nullopt,
                             std::optional<QString> newUsername = std::nullopt,
                             std::optional<Instant> newLastUsedAt = std::nullopt) const;

    // The profile's object in the profiles file, keys in file order.
    Json toJson() const;
    // Reads one profile object; a missing required key, a value of the wrong
    // type or a time that does not parse is a FormatError.
    static ImportedProfile fromJson(const Json &value);

    bool operator==(const ImportedProfile &) const = default;
};

} // namespace lumaris::app
