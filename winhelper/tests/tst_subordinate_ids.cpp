// Whose subordinate ids are whose: /etc/subuid as the tools that map the
// ranges read it, and read again when it changes.

#include "server/subordinate_ids.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>

using namespace lumaris::helper::server;

// Checks which user owns a subordinate id, against subuid texts written to a temporary folder
// rather than the machine's own file. The table-driven test gives each row a fresh folder and
// SubordinateIds object and asks for one id. The other test keeps one object while its file is
// replaced and then removed, so an answer held over from an earlier read fails it.
class TstSubordinateIds : public QObject {
    Q_OBJECT

    static bool write(const QString &path, const QByteArray &text)
    {
        // Closed by its destructor on return, so buffered text is on disk before a lookup reads
        // the path.
        QFile f(path);
        return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
    }

private slots:
    void ownersOfIds_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<quint32>("id");
        QTest::addColumn<qint64>("owner"); // -1: none
        // Every row but the last shares this text, so the malformed lines must not spoil the valid
        // ranges beside them.
        const QByteArray file = "root:100000:65536\n"
                                "nobody:165536:65536\n"
                                "1234:300000:10\n"
                                "no-such-user:400000:10\n"
                                "broken line\n"
                                "nobody:x:10\n"
                                "nobody:500000:0\n";
        QTest::newRow("first of a range") << file << 100000u << qint64(0);
        // The count includes the start: 100000 + 65536 - 1 = 165535, and 165536 already belongs to
        // the next line.
        QTest::newRow("last of a range") << file << 165535u << qint64(0);
        QTest::newRow("first of the next") << file << 165536u << qint64(65534);
        QTest::newRow("an owner by number") << file << 300009u << qint64(1234);
        QTest::newRow("one past a range") << file << 300010u << qint64(-1);
        QTest::newRow("an owner that is no user") << file << 400000u << qint64(-1);
        QTest::newRow("below every range") << file << 1000u << qint64(-1);
        QTest::newRow("an empty range") << file << 500000u << qint64(-1);
        QTest::newRow("no file") << QByteArray() << 100000u << qint64(-1);
    }
    void ownersOfIds()
    {
        QFETCH(QByteArray, file);
        QFETCH(quint32, id);
        QFETCH(qint64, owner);
        if (!::getpwnam("nobody"))
            QSKIP("this machine has no user nobody");
        QTemporaryDir dir;
        const QString path = dir.filePath("subuid");
        // A null array, as in the "no file" row, leaves the path missing; an empty but non-null
        // one would create an empty file.
        if (!file.isNull())
            QVERIFY(write(path, file));
        SubordinateIds ids(path);
        const auto found = ids.ownerOf(id);
        // The signed 64-bit type keeps -1 apart from every 32-bit uid.
        QCOMPARE(found ? qint64(*found) : qint64(-1), owner);
    }

    // An administrator who gives a user a range is followed at once.
    void fileIsReadAgainWhenItChanges()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("subuid");
        QVERIFY(write(path, "root:100000:65536\n"));
        SubordinateIds ids(path);
        QCOMPARE(ids.ownerOf(300000), std::nullopt);
        QVERIFY(write(path, "root:100000:65536\n1234:300000:65536\n"));
        QCOMPARE(ids.ownerOf(300000), std::optional<uid_t>(1234));
        QVERIFY(QFile::remove(path));
        QCOMPARE(ids.ownerOf(300000), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TstSubordinateIds)
#include "tst_subordinate_ids.moc"
