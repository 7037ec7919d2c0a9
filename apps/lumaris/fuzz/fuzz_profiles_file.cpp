// "profiles.json" as the profile store's repository reads it from disk: any
// bytes give a list. Nothing is lost: a file the repository does not take
// is set aside with every byte it held, and one it takes stays where it is
// with each of its profiles read (as many as its "profiles" list holds).
// What it took, written back, is read back equal and is not set aside; a
// second reading of the same bytes gives the same list.

#include <fuzz_support.h>

#include "profiles/profile_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

using namespace lumaris;
using namespace lumaris::app;
using lumaris::fuzzing::require;

namespace {

const QString &folder()
{
    static QTemporaryDir *dir = [] {
        // A memory file system where there is one: every run writes and renames.
        const QString shm = QStringLiteral("/dev/shm");
        auto *d = QFileInfo(shm).isWritable() ? new QTemporaryDir(shm + QStringLiteral("/lumaris-fuzz-XXXXXX"))
                                              : new QTemporaryDir;
        if (!d->isValid())
            lumaris::fuzzing::fail("a folder for the profiles file");
        return d;
    }();
    static const QString path = dir->path();
    return path;
}

QString filePath() { return folder() + u'/' + QLatin1String(ProfileFileRepository::kFileName); }

void clearFolder()
{
    QDir dir(folder());
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        dir.remove(name);
}

void writeFile(const QByteArray &bytes)
{
    QFile f(filePath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        lumaris::fuzzing::fail("the profiles file is written");
}

std::optional<QByteArray> readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return std::nullopt;
    return f.readAll();
}

QList<ImportedProfile> load()
{
    ProfileFileRepository repository(filePath());
    auto loading = SharedFuture<QList<ImportedProfile>>::fromTask(repository.load());
    lumaris::fuzzing::runUntil([&] { return loading.isReady(); }, "the profiles file is read");
    require(!loading.hasError(), "reading the profiles file never fails");
    return loading.value();
}

void save(const QList<ImportedProfile> &profiles)
{
    ProfileFileRepository repository(filePath());
    auto saving = SharedFuture<void>::fromTask(repository.save(profiles));
    lumaris::fuzzing::runUntil([&] { return saving.isReady(); }, "the profiles file is saved");
    require(!saving.hasError(), "the profiles file is saved");
}

// How many entries the file's "profiles" list holds, read by the JSON
// library alone; none when the bytes are no such object.
std::optional<size_t> listedProfiles(const QByteArray &bytes)
{
    QByteArrayView text(bytes);
    if (text.startsWith("\xef\xbb\xbf"))
        text = text.sliced(3);
    const auto json = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    const auto list = json.find("profiles");
    if (list == json.end() || list->is_null())
        return 0;
    return list->is_array() ? std::optional<size_t>(list->size()) : std::nullopt;
}

QString describe(const QList<ImportedProfile> &profiles)
{
    return QString::fromUtf8(toJsonBytes(ProfileFileRepository::toJson(profiles)));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    lumaris::fuzzing::application();
    const QByteArray bytes = lumaris::fuzzing::bytesOf(data, size);
    clearFolder();
    writeFile(bytes);

    const QList<ImportedProfile> loaded = load();
    const QString broken = filePath() + QStringLiteral(".broken");
    require(!isMemoryOnly(filePath()), "a file that can be read is never taken as unreadable");
    const std::optional<QByteArray> keptAside = readFile(broken);
    const std::optional<QByteArray> inPlace = readFile(filePath());
    if (keptAside) {
        require(!inPlace, "a file set aside is not also left in place");
        require(*keptAside == bytes, "a file set aside keeps every byte");
        require(loaded.isEmpty(), "a file set aside gives no profiles");
    } else {
        require(inPlace == bytes, "a file taken is left as it was");
        const std::optional<size_t> listed = listedProfiles(bytes);
        require(listed && size_t(loaded.size()) == *listed, "every profile of a file taken is read",
                QStringLiteral("%1 read").arg(loaded.size()));
        writeFile(bytes);
        require(load() == loaded, "the same bytes give the same list");
    }

    if (!loaded.isEmpty()) {
        clearFolder();
        save(loaded);
        const QList<ImportedProfile> again = load();
        require(!QFile::exists(broken), "a file the repository wrote is not set aside");
        require(again == loaded, "what was read, written back, reads back equal", describe(loaded) + u'\n' + describe(again));
    }
    clearFolder();
    return 0;
}
