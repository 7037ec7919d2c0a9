// The process's memory figures from a status text and from this process.

#include <lumaris_base/process_memory.h>

#include <QTest>

#include <vector>

using namespace lumaris;

// Runs the parser on fixed status texts, where exact byte counts can be demanded, then takes live
// readings, where only relations between the figures can be checked.
class TestProcessMemory : public QObject {
    Q_OBJECT
private slots:
    void parse_data()
    {
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<qint64>("resident");
        QTest::addColumn<qint64>("peak");
        QTest::newRow("kernel layout") << QByteArray("Name:\ttst\nVmPeak:\t  999 kB\nVmHWM:\t    2048 kB\nVmRSS:\t    1024 kB\n")
                                       << qint64(1024 * 1024) << qint64(2048 * 1024);
        // A text without VmHWM gives no result at all, though its VmRSS is readable. A resident of
        // -1 marks such a row, and its peak is then not compared.
        QTest::newRow("no peak") << QByteArray("VmRSS:\t 10 kB\n") << qint64(-1) << qint64(-1);
        QTest::newRow("not kB") << QByteArray("VmRSS:\t 10 MB\nVmHWM:\t 10 kB\n") << qint64(-1) << qint64(-1);
        // "VmRSSx" is not "VmRSS".
        QTest::newRow("longer key") << QByteArray("VmRSSx:\t 10 kB\nVmHWM:\t 10 kB\n") << qint64(-1) << qint64(-1);
    }
    void parse()
    {
        QFETCH(QByteArray, status);
        QFETCH(qint64, resident);
        QFETCH(qint64, peak);
        const auto memory = parseProcessStatus(status);
        QCOMPARE(memory.has_value(), resident >= 0);
        if (memory) {
            QCOMPARE(memory->residentBytes, resident);
            QCOMPARE(memory->peakResidentBytes, peak);
            // Applies to every row that parses, so a new accepted row must also have 1024 kB
            // resident: 1024 * 1024 bytes are 1.0 MiB.
            QCOMPARE(memory->residentMib(), 1.0);
        }
    }

    // Holding 64 MiB more shows in the resident figure.
    void thisProcess()
    {
        const auto before = readProcessMemory();
        QVERIFY(before);
        QVERIFY(before->residentBytes > 0);
        QVERIFY(before->peakResidentBytes >= before->residentBytes);
        // Filling with 1 writes to every page, which makes the memory resident; address space that
        // is only reserved would not count.
        std::vector<char> held(64 << 20, 1);
        const auto after = readProcessMemory();
        QVERIFY(after);
        // Asks for 48 of the 64 MiB, so up to 16 MiB may leave the resident set between the two
        // readings.
        QVERIFY2(after->residentBytes >= before->residentBytes + (48 << 20), qPrintable(QString::number(after->residentBytes)));
        QCOMPARE(held.back(), char(1));
    }
};

QTEST_GUILESS_MAIN(TestProcessMemory)
#include "tst_process_memory.moc"
