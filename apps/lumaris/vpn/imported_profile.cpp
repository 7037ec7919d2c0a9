/*
 * Converts an ImportedProfile to its JSON object and back, and maps profile sources to their
 * stored names. Writing leaves out the optional fields that are unset, and reading takes a missing
 * or null optional as unset, so a profile survives the round trip. Reading goes through small
 * helpers that throw a FormatError on the first bad value, so the caller gets either a whole
 * profile or an exception.
 */
#include "imported_profile.h"

#include <lumaris_base/errors.h>
#include <lumaris_base/value_names.h>


namespace lumaris::app {

namespace {

constexpr ValueNames<ProfileSource, 4> kProfileSourceNames{{
    {ProfileSource::file, "file"},
    {ProfileSource::paste, "paste"},
    {ProfileSource::opened, "opened"},
    {ProfileSource::link, "link"},
}};

FormatError badProfile(const QString &what, const Json &value)
{
    return FormatError(QStringLiteral("profile: ") + what, QString::fromStdString(value.dump()));
}

QString requiredText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw badProfile(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)), object);
    return jsonString(*it);
}

// Missing and null both give none, but a value of another type, such as the number 5, still throws
// instead of passing as unset.
std::optional<QString> optionalText(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw badProfile(QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key)), object);
    return jsonString(*it);
}

// The caller has already fetched the text, so required and optional times share this step; the key
// only serves the error message.
Instant timeOf(const Json &object, const char *key, const QString &text)
{
    const auto t = parseIso8601(text);
    if (!t)
        throw badProfile(QStringLiteral("\"%1\" is not a time").arg(QLatin1String(key)), object);
    return *t;
}

} // namespace

QString profileSourceName(ProfileSource source)
{
    const QString name = nameInTable(kProfileSourceNames, source);
    // An empty name from the table becomes "file", the same fallback fromJson uses for a source it
    // does not know.
    return name.isEmpty() ? QStringLiteral("file") : name;
}

std::optional<ProfileSource> profileSourceFromName(const QString &name)
{
    return valueInTable(kProfileSourceNames, name);
}

ImportedProfile ImportedProfile::copyWith(std::optional<QString> newName, std::optional<QString> newUsername,
                                          std::optional<Instant> newLastUsedAt) const
{
    ImportedProfile p = *this;
    // An empty but present string counts as given: passing "" as the new name really empties the
    // name, while none leaves it alone.
    if (newName)
        p.name = *newName;
    if (newUsername)
        p.username = newUsername;
    if (newLastUsedAt)
        p.lastUsedAt = newLastUsedAt;
    return p;
}

Json ImportedProfile::toJson() const
{
    Json j = Json::object();
    j["id"] = lumaris::toJson(id);
    j["name"] = lumaris::toJson(name);
    j["ovpn"] = lumaris::toJson(ovpn);
    j["added_at"] = lumaris::toJson(toIso8601(addedAt));
    j["source"] = lumaris::toJson(profileSourceName(source));
    if (fileName)
        j["file_name"] = lumaris::toJson(*fileName);
    if (lastUsedAt)
        j["last_used_at"] = lumaris::toJson(toIso8601(*lastUsedAt));
    if (username)
        j["username"] = lumaris::toJson(*username);
    // An empty list gets no key at all, and fromJson then leaves the list empty.
    if (!removed.isEmpty()) {
        Json list = Json::array();
        for (const auto &line : removed)
            list.push_back(lumaris::toJson(line));
        j["removed"] = list;
    }
    return j;
}

ImportedProfile ImportedProfile::fromJson(const Json &value)
{
    if (!value.is_object())
        throw badProfile(QStringLiteral("expected an object"), value);
    ImportedProfile p;
    p.id = requiredText(value, "id");
    p.name = requiredText(value, "name");
    p.ovpn = requiredText(value, "ovpn");
    // The inner call rejects a missing or non-string value before the time is parsed, so the two
    // failures give different messages.
    p.addedAt = timeOf(value, "added_at", requiredText(value, "added_at"));
    // An unknown source is read as a picked file, so that a newer file stays readable.
    const auto source = value.find("source");
    // A missing or non-string source keeps the struct's default, so this key alone never makes a
    // profile unreadable.
    if (source != value.end() && source->is_string())
        p.source = profileSourceFromName(jsonString(*source)).value_or(ProfileSource::file);
    p.fileName = optionalText(value, "file_name");
    if (const auto used = optionalText(value, "last_used_at"))
        p.lastUsedAt = timeOf(value, "last_used_at", *used);
    p.username = optionalText(value, "username");
    const auto removed = value.find("removed");
    if (removed != value.end() && !removed->is_null()) {
        if (!removed->is_array())
            throw badProfile(QStringLiteral("\"removed\" must be a list"), value);
        // One entry that is not a string rejects the whole profile; entries are not skipped, and
        // their order is kept.
        for (const auto &line : *removed) {
            if (!line.is_string())
                throw badProfile(QStringLiteral("\"removed\" must hold strings"), value);
            p.removed << jsonString(line);
        }
    }
    return p;
}

} // namespace lumaris::app
