// The screens' display logic as tables: formatters, probe summaries, the
// country sections and what the list's models tell the views, and the
// painters' geometry.
#include <countries/country_sections.h>
#include <ui/country_section_rows.h>
#include <ui/formatters.h>
#include <ui/painters.h>
#include <ui/probe_summary.h>
#include <ui/theme.h>

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

using namespace lumaris;
using namespace lumaris::app;

namespace {

// Sections written "title:DE,NL*|..." ("-" for an untitled one; "*" marks
// the connect target; a heading is its title upper-cased, or "^" after the
// title gives another).
QList<SectionRow> sectionRows(const QString &text)
{
    // For example "fav:JP|all:NL,DE*" gives two rows: "fav" with heading "FAV" and one entry, and
    // "all" with heading "ALL" and two entries, DE being the target. Empty parts are skipped, so
    // an empty text gives an empty list.
    QList<SectionRow> rows;
    for (const QString &part : text.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const QStringList halves = part.split(QLatin1Char(':'));
        SectionRow row;
        // The "^" is cut from the title, so "eu" and "eu^" name the same section and differ only
        // in the heading.
        row.title = halves[0].chopped(halves[0].endsWith(QLatin1Char('^')) ? 1 : 0);
        if (row.title == QLatin1String("-"))
            row.title.clear();
        row.titleText = halves[0].endsWith(QLatin1Char('^')) ? QStringLiteral("OTHER") : row.title.toUpper();
        // value(1) is empty when a part has no colon, which gives a section without entries. The
        // loop takes each code by value because it is edited below.
        for (QString code : halves.value(1).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            // The star has to be read before the next line removes it from the code.
            const bool target = code.endsWith(QLatin1Char('*'));
            code.remove(QLatin1Char('*'));
            row.entries << QVariantMap{{QStringLiteral("code"), code}, {QStringLiteral("target"), target}};
        }
        rows << row;
    }
    return rows;
}

} // namespace

class TestScreenLogic : public QObject {
    Q_OBJECT
private slots:
    // A flag's code comes from the server inside an image URL: only two
    // letters name a file of the flag folder; anything else gets the plate.
    void flagsComeOnlyFromTheirFolder_data()
    {
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("fromFile");
        // The file is called de.png, so on a file system that tells case apart "DE" is found only
        // if the code is lower-cased first.
        QTest::newRow("letters") << QStringLiteral("de") << true;
        QTest::newRow("upper case") << QStringLiteral("DE") << true;
        // The slash is percent-escaped here and plain in the next row, so neither spelling may
        // lead out of the folder.
        QTest::newRow("a path out") << QStringLiteral("..%2Fsecret") << false;
        QTest::newRow("a plain path out") << QStringLiteral("../secret") << false;
        QTest::newRow("markup") << QStringLiteral("%3Cb%3EZZ%3C%2Fb%3E") << false;
    }
    void flagsComeOnlyFromTheirFolder()
    {
        QFETCH(QString, code);
        QFETCH(bool, fromFile);
        // The tree holds flags/de.png and, one level up, secret.png. The second file really
        // exists, so a path out of the folder would load a picture and not merely fail.
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("flags")));
        // Red marks a picture read from disk. Its 4:3 shape matches the 8 x 6 size asked for
        // below, so the scaled flag fills the result up to the corner.
        QImage red(4, 3, QImage::Format_ARGB32);
        red.fill(Qt::red);
        QVERIFY(red.save(dir.filePath(QStringLiteral("flags/de.png"))));
        QVERIFY(red.save(dir.filePath(QStringLiteral("secret.png"))));
        const PictureProvider provider(dir.filePath(QStringLiteral("flags")));
        const QImage flag = provider.flag(code, QSize(8, 6));
        // The size asked for is returned in both cases, so the plate takes up the same room as a
        // flag.
        QCOMPARE(flag.size(), QSize(8, 6));
        // The comparison works both ways: a known code must give red at the corner, and a refused
        // one must give some other colour.
        QCOMPARE(flag.pixelColor(0, 0) == QColor(Qt::red), fromFile);
    }
    void bytes_data()
    {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        // Negative counts are shown as zero.
        QTest::newRow("negative") << qint64(-5) << "0 B";
        QTest::newRow("999") << qint64(999) << "999 B";
        // Units step by 1000 and not by 1024, so 1536 in the next row gives 1.5 KB.
        QTest::newRow("1000") << qint64(1000) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        // The number of decimals is chosen before rounding: 99.96 is below 100, so it keeps one
        // decimal and rounds to 100.0. The next row, 123.456, is above 100 and has none.
        QTest::newRow("99960") << qint64(99960) << "100.0 KB";
        QTest::newRow("123456") << qint64(123456) << "123 KB";
        // The unit is also fixed before rounding: 999.999 KB becomes 1000 KB and does not move up
        // to 1.0 MB.
        QTest::newRow("999999") << qint64(999999) << "1000 KB";
        // TB is the last unit, so the number in front grows instead: 10^18 / 10^12 = 1000000,
        // without digit grouping.
        QTest::newRow("1e18") << qint64(1'000'000'000'000'000'000) << "1000000 TB";
    }
    void bytes()
    {
        QFETCH(qint64, n);
        QFETCH(QString, text);
        QCOMPARE(formatBytes(n), text);
    }

    void elapsedRateDigitsAndRounding()
    {
        QCOMPARE(formatRate(2500), QStringLiteral("2.5 KB/s"));
        // German figures take the comma, and no digit grouping joins them.
        setDisplayLanguage(QStringLiteral("de"));
        QCOMPARE(formatRate(2500), QStringLiteral("2,5 KB/s"));
        QCOMPARE(formatBytes(1'234'567), QStringLiteral("1,2 MB"));
        QCOMPARE(formatDecimal(1234.5, 1), QStringLiteral("1234,5"));
        // The display language is shared by all formatters, so it has to be set back before the
        // English figures below are compared.
        setDisplayLanguage(QStringLiteral("en"));
        QCOMPARE(formatDecimal(1234.5, 1), QStringLiteral("1234.5"));
        QCOMPARE(formatElapsed(Duration(0)), QStringLiteral("00:00"));
        // Minutes and seconds are enough up to 59:59. From 3600 seconds on an hour is put in
        // front, without a leading zero.
        QCOMPARE(formatElapsed(std::chrono::seconds(3599)), QStringLiteral("59:59"));
        QCOMPARE(formatElapsed(std::chrono::seconds(3600)), QStringLiteral("1:00:00"));
        // A negative time, as a clock set back could give, shows as zero.
        QCOMPARE(formatElapsed(std::chrono::seconds(-5)), QStringLiteral("00:00"));
        QCOMPARE(groupDigits(1234567), QStringLiteral("1,234,567"));
        QCOMPARE(groupDigits(999), QStringLiteral("999"));
        QCOMPARE(roundHalfAway(-2.5), qint64(-3)); // JavaScript would give -2
        // The label is compared in full, so this line has to change together with the version
        // number.
        QCOMPARE(versionLabel(AppMode::release), QStringLiteral("v0.1.12"));
        QVERIFY(versionLabel(AppMode::dev).endsWith(QStringLiteral(" · dev")));
        // With masking on, the result is a fixed address from a range reserved for documentation,
        // and no part of the real one is kept.
        QCOMPARE(maskIp(QStringLiteral("10.0.0.1"), true), std::optional<QString>(QStringLiteral("203.0.113.7")));
        // Masking must not invent an address where there is none.
        QCOMPARE(maskIp(std::nullopt, true), std::nullopt);
    }

    void distance_data()
    {
        QTest::addColumn<double>("km");
        QTest::addColumn<QString>("text");
        // The limit is tested on the raw value: 9.99 is still "near" and is not first rounded up
        // to 10.
        QTest::newRow("near") << 9.99 << "distance.near";
        QTest::newRow("10") << 10.0 << "distance.km{n=10}";
        // Distances round to tens here: 14.9 goes down to 10, and 15 in the next row goes up to
        // 20.
        QTest::newRow("14.9") << 14.9 << "distance.km{n=10}";
        QTest::newRow("15") << 15.0 << "distance.km{n=20}";
        // 999.4 rounds up to 1000 and so needs the thousands separator, although the input is
        // below a thousand.
        QTest::newRow("999.4") << 999.4 << "distance.km{n=1,000}";
        // From a thousand on the step is 100: 1049 gives 1,000, where steps of ten would give
        // 1,050. The next row, 1050, lies on the half and goes up to 1,100.
        QTest::newRow("1049") << 1049.0 << "distance.km{n=1,000}";
        QTest::newRow("1050") << 1050.0 << "distance.km{n=1,100}";
    }
    void distance()
    {
        QFETCH(double, km);
        QFETCH(QString, text);
        const Translate tr = [](const QString &key, const QVariantMap &args) {
            if (key == QLatin1String("distance.sep"))
                return QStringLiteral(",");
            return args.isEmpty() ? key : key + QStringLiteral("{n=") + args.value("n").toString() + QLatin1Char('}');
        };
        QCOMPARE(formatDistance(tr, km), text);
    }

    void age()
    {
        const Instant now = Instant::fromMillis(1'800'000'000'000);
        // Takes an age in seconds and measures it against a fixed moment, so the real clock plays
        // no part.
        const auto at = [&](qint64 s) { return ageLabel(now - std::chrono::seconds(s), now); };
        QCOMPARE(at(59).key, QStringLiteral("age.just_now"));
        QCOMPARE(at(60), (KeyText{"age.minutes", {{"n", 1}}}));
        QCOMPARE(at(3599), (KeyText{"age.minutes", {{"n", 59}}}));
        QCOMPARE(at(3600), (KeyText{"age.hours", {{"n", 1}}}));
        // 47 hours and 59 minutes count as 47 hours, as the part of an hour is cut off and not
        // rounded.
        QCOMPARE(at(47 * 3600 + 59 * 60), (KeyText{"age.hours", {{"n", 47}}}));
        // Days begin at 48 hours and not at 24, so the smallest number of days shown is 2.
        QCOMPARE(at(48 * 3600), (KeyText{"age.days", {{"n", 2}}}));
        // A time 30 seconds in the future counts as just now.
        QCOMPARE(at(-30).key, QStringLiteral("age.just_now"));
    }

    void probeSummaries_data()
    {
        QTest::addColumn<QList<ProbeResult>>("results");
        QTest::addColumn<int>("failed");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QStringList>("tips");
        const auto one = [](ProbeOutcome o, std::optional<Duration> offset = std::nullopt) {
            ProbeResult r;
            r.host = QUrl(QStringLiteral("https://h"));
            r.outcome = o;
            r.clockOffset = offset;
            return r;
        };
        // Builds n equal results, as the summary depends on the outcomes and not on the hosts,
        // which are all the same here.
        const auto many = [one](ProbeOutcome o, int n) { return QList<ProbeResult>(n, one(o)); };
        QTest::newRow("offline") << many(ProbeOutcome::noRoute, 8) << 1 << QStringList{"row_checked", "row_offline"}
                                 << QStringList{"tip_offline", "tip_switch_network", "tip_wifi_login"};
        // Two kinds of failure in one race give a row each, while the tips for both are merged
        // into a single list of three.
        QTest::newRow("dns and tls")
            << (many(ProbeOutcome::dnsTimeout, 2) + many(ProbeOutcome::tlsBlocked, 1)) << 1
            << QStringList{"row_checked", "row_dns", "row_tls"} << QStringList{"tip_intercept", "tip_dns", "tip_switch_network"};
        QTest::newRow("third failure") << many(ProbeOutcome::timeout, 3) << 3 << QStringList{"row_checked", "row_network"}
                                       << QStringList{"tip_other_vpn", "tip_wait", "tip_dns"};
        // One certificate failure with a clock offset gives two rows, the clock's and the TLS one,
        // and the clock tip comes first.
        QTest::newRow("clock") << QList<ProbeResult>{one(ProbeOutcome::certNotYetValid, -std::chrono::seconds(450))} << 1
                               << QStringList{"row_checked", "row_clock", "row_tls"}
                               << QStringList{"tip_clock", "tip_intercept", "tip_switch_network"};
        // Without any results the summary still has its first row and falls back on general tips,
        // so the view is never left empty.
        QTest::newRow("no probes") << QList<ProbeResult>{} << 1 << QStringList{"row_checked"}
                                   << QStringList{"tip_switch_network", "tip_wifi_login", "tip_other_vpn"};
    }
    void probeSummaries()
    {
        QFETCH(QList<ProbeResult>, results);
        QFETCH(int, failed);
        QFETCH(QStringList, rows);
        QFETCH(QStringList, tips);
        RaceResult race;
        race.probes = results;
        race.candidateCount = 8;
        const ProbeSummary s = summarizeProbes(race, failed);
        QStringList keys;
        // Only the keys are compared, which keeps the table short; the one argument worth checking
        // follows below.
        for (const auto &r : s.rows)
            keys << r.key;
        QCOMPARE(keys, rows);
        QCOMPARE(s.tips, tips);
        // The offset of -450 seconds is 7.5 minutes, shown as 7: the sign is dropped and the half
        // minute cut off. Index 1 is the clock row, as the comparison of keys above has confirmed.
        if (QByteArray(QTest::currentDataTag()) == "clock")
            QCOMPARE(s.rows[1].args.value("minutes").toString(), QStringLiteral("7"));
    }

    void sections()
    {
        const auto country = [](QString code, QString name, qint64 servers, std::optional<QString> continent, qint64 udp,
                                qint64 tcp, std::optional<double> uptime) {
            api::CountryInfo c;
            c.code = code;
            c.name = name;
            c.servers = servers;
            c.continent = continent;
            c.udp = udp;
            c.tcp = tcp;
            c.uptime = uptime;
            return c;
        };
        // All three have five servers, so sorting by servers ends in a tie that the name must
        // settle. The small "a" of "austria" would put it last if capitals were compared by their
        // codes.
        const QList<api::CountryInfo> all{country("DE", "Germany", 5, "EU", 3, 2, 90.0),
                                          country("AT", "austria", 5, "EU", 0, 0, 89.99),
                                          country("BE", "Belgium", 5, std::nullopt, 4, 0, std::nullopt)};
        auto s = buildCountrySections(all, {}, CountryGroup::none, std::nullopt, CountrySort::servers);
        QCOMPARE(s.size(), 1);
        QVERIFY(!s[0].title);
        QCOMPARE(s[0].entries[0].country.code, QStringLiteral("AT")); // austria before Belgium
        // Germany is a favourite and is not repeated under its protocols; otherwise its two TCP
        // servers would add a fourth section.
        s = buildCountrySections(all, {"DE"}, CountryGroup::protocol, std::nullopt, CountrySort::servers);
        QCOMPARE(s.size(), 3);
        QCOMPARE(*s[0].title, QStringLiteral("favorites"));
        QCOMPARE(*s[1].title, QStringLiteral("protocol.udp"));
        // Within a protocol section a country counts only its servers of that protocol: Belgium
        // shows 4 of its 5.
        QCOMPARE(s[1].entries[0].servers, qint64(4));
        QCOMPARE(*s[2].title, QStringLiteral("other"));
        // Austria has neither UDP nor TCP servers listed, so it lands in the last section with its
        // full count of 5.
        QCOMPARE(s[2].entries[0].servers, qint64(5));
        // The limit for excellent lies between 89.99 and 90.0, and a country without an uptime
        // goes to "other". Sections follow the order of quality even though the countries are
        // sorted by name.
        s = buildCountrySections(all, {}, CountryGroup::quality, std::nullopt, CountrySort::name);
        QCOMPARE(*s[0].title, QStringLiteral("quality.excellent"));
        QCOMPARE(*s[1].title, QStringLiteral("quality.good"));
        QCOMPARE(*s[2].title, QStringLiteral("other"));
        // The pairs sit on both sides of each step: 805 gives two columns and 806 three, 1067
        // three and 1068 four. The last two show that a wide window stays at four and a narrow one
        // at two.
        for (auto [w, c] : {std::pair{805.0, 2}, {806.0, 3}, {1067.0, 3}, {1068.0, 4}, {2000.0, 4}, {300.0, 2}})
            QCOMPARE(countryGridColumns(w), c);
    }

    // What a new set of sections tells the list: nothing when nothing
    // changed, a card's own change when only its facts did, and a section
    // (or the whole list) built anew only when countries come, go or move.
    void sectionRowsChangeOnlyWhatDiffers_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<QStringList>("told");
        QTest::newRow("the same list again") << "-:DE,NL" << "-:DE,NL" << QStringList();
        // Only the card that loses the mark and the one that gains it are told; NL between them
        // stays silent.
        QTest::newRow("the target moves") << "-:DE*,NL,US" << "-:DE,NL,US*" << QStringList{"card 0/0", "card 0/2"};
        QTest::newRow("a section sorted anew") << "fav:JP|all:DE,NL" << "fav:JP|all:NL,DE" << QStringList{"entries 1"};
        // The entries of the section are rebuilt and its count is a separate change, in this
        // order. The untouched section "na" says nothing.
        QTest::newRow("a search narrows a section") << "eu:DE,NL|na:US" << "eu:DE|na:US"
                                                    << QStringList{"entries 0", "count 0"};
        // The title stays "eu" and only its displayed text changes, so the section is recognised
        // as the same one and its cards are left alone.
        QTest::newRow("a heading in another language") << "eu:DE" << "eu^:DE" << QStringList{"heading 0"};
        // Sections with other titles rebuild the whole list, and no message from a single section
        // may come on top.
        QTest::newRow("a first favourite") << "-:DE,NL" << "favorites:NL|all:DE" << QStringList{"sections"};
        QTest::newRow("the first list") << "" << "-:DE" << QStringList{"sections"};
        QTest::newRow("no match") << "-:DE" << "" << QStringList{"sections"};
    }
    void sectionRowsChangeOnlyWhatDiffers()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(QStringList, told);
        CountrySectionRows model;
        // The first list is set before anything is connected, so its own signals do not end up in
        // the record.
        model.setSections(sectionRows(before));
        QStringList seen;
        connect(&model, &CountrySectionRows::rebuilt, this, [&] { seen << QStringLiteral("sections"); });
        connect(&model, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex &at, const QModelIndex &, const QList<int> &roles) {
                    // One line is recorded for each role, so a change announced with more roles
                    // than needed fails the comparison.
                    for (const int role : roles)
                        seen << (role == CountrySectionRows::CountRole ? QStringLiteral("count %1")
                                                                       : QStringLiteral("heading %1"))
                                    .arg(at.row());
                });
        // These are the entry models of the old list, the ones a view would be holding when the
        // change arrives. The index is captured by value because the loop variable is gone by
        // then.
        for (int i = 0; i < model.rowCount(); ++i) {
            const CountryEntryRows *entries = model.entriesAt(i);
            connect(entries, &CountryEntryRows::rebuilt, this, [&seen, i] { seen << QStringLiteral("entries %1").arg(i); });
            // Only the first row of the range is recorded, so the expected "card 0/0" and "card
            // 0/2" need two separate signals.
            connect(entries, &QAbstractItemModel::dataChanged, this, [&seen, i](const QModelIndex &at) {
                seen << QStringLiteral("card %1/%2").arg(i).arg(at.row());
            });
        }
        const QList<SectionRow> wanted = sectionRows(after);
        model.setSections(wanted);
        // The comparison is exact, so a missing signal, a surplus one or another order fails.
        QCOMPARE(seen, told);
        // Whatever it told, the model now holds the new sections.
        QCOMPARE(model.rowCount(), wanted.size());
        for (int i = 0; i < wanted.size(); ++i) {
            const QModelIndex at = model.index(i);
            QCOMPARE(at.data(CountrySectionRows::TitleRole).toString(), wanted[i].title);
            QCOMPARE(at.data(CountrySectionRows::TitleTextRole).toString(), wanted[i].titleText);
            QCOMPARE(at.data(CountrySectionRows::CountRole).toInt(), wanted[i].entries.size());
            // Only the final section may report itself as last, which has to stay right when
            // sections are added or removed.
            QCOMPARE(at.data(CountrySectionRows::LastRole).toBool(), i == wanted.size() - 1);
            QCOMPARE(model.entriesAt(i)->entries(), wanted[i].entries);
        }
    }

    void glowAndChart()
    {
        const QByteArray glow = renderGlowImage(QColor(255, 255, 255));
        // The picture is 128 pixels wide with four bytes per pixel, alpha being the fourth. The
        // cast to uchar keeps values above 127 from turning negative.
        const auto alpha = [&](int x, int y) { return int(uchar(glow[(y * 128 + x) * 4 + 3])); };
        // 128 x 128 x 4 = 65536 bytes, with no padding between the lines.
        QCOMPARE(glow.size(), 65536);
        // With an even width the centre lies between pixels 63 and 64, so both must have the same
        // alpha.
        QCOMPARE(alpha(63, 63), 106);
        QCOMPARE(alpha(64, 64), 106);
        QCOMPARE(alpha(95, 63), 54);
        QCOMPARE(alpha(0, 0), 0);
        const PulseRing still = pulseRing(0, 0.7, true);
        QCOMPARE(still.strokeWidth, 3.5);
        QCOMPARE(still.opacity, 0.18);
        // There are more samples than the chart draws: of the 75 only 60 become points, and the
        // newest must be among them, as it holds the only traffic.
        QList<vpn::TrafficSample> samples(75);
        samples.last().speedIn = 1000;
        const ChartGeometry g = chartGeometry(samples, 590, 110);
        QCOMPARE(g.uploadLine.size(), 60);
        QCOMPARE(g.uploadLine.first().x(), 0.0);
        QCOMPARE(g.downloadArea[60].y(), 2.0); // the peak reaches 2 from the top
    }

    // Every pairing of text and background the screens draw reads in both
    // schemes: 4.5:1 for text, 3:1 for large text and control outlines.
    void readingContrast_data()
    {
        // The rows carry the position in readingPairs and not the pair itself, which the test
        // looks up again.
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("dark");
        const auto &pairs = readingPairs();
        for (int i = 0; i < pairs.size(); ++i)
            for (const bool dark : {false, true})
                QTest::addRow("%s, %s (%d)", pairs[i].use, dark ? "dark" : "light", i) << i << dark;
    }

    void readingContrast()
    {
        QFETCH(int, index);
        QFETCH(bool, dark);
        const Theme theme;
        const ReadingPair &pair = readingPairs().at(index);
        const double ratio = pairContrast(theme, pair, dark);
        // A failure names both colours and the ratio. The text rounds to two decimals while the
        // check does not, so a value just under the limit can print as the limit itself.
        QVERIFY2(ratio >= pairMinimum(pair), qPrintable(QStringLiteral("%1 on %2: %3:1")
                                                            .arg(theme.role_(pair.text, dark).name(),
                                                                 theme.role_(pair.background, dark).name())
                                                            .arg(ratio, 0, 'f', 2)));
    }

    // The check sees a pairing that does not read: near-black on dark teal.
    void readingContrastSeesAFailure()
    {
        const Theme theme;
        QVERIFY(contrastRatio(QColor(0x1a, 0x1c, 0x1c), theme.role_(Theme::Primary, false)) < 4.5);
        // Black at 30% over white is a light grey of about 178 per channel, roughly 2.1:1 against
        // white. This shows that blending is part of the calculation, as pure black would pass.
        QVERIFY(contrastRatio(blend(Qt::black, 0.3, Qt::white), Qt::white) < 4.5);
        const Lch seed = lchOf(theme.seed());
        // The primary colour may differ from the seed in lightness and strength, but its hue has
        // to stay within 3 degrees.
        QVERIFY(std::abs(lchOf(theme.role_(Theme::Primary, false)).h - seed.h) < 3);
    }
};

QTEST_MAIN(TestScreenLogic)
#include "tst_screen_logic.moc"
