// HPKE against the published RFC 9180 vectors (mode_psk, X25519, HKDF-SHA256),
// with the AEAD as a parameter.

#include <lumaris_api/hpke.h>

#include <lumaris_base/errors.h>

#include <QFile>
#include <QMap>
#include <QRegularExpression>
#include <QTest>

using namespace lumaris;
using namespace lumaris::api;

namespace {

// One section of the vector file. Plain keys go into the map, but the exporter lines repeat the
// same three keys for each export, so a map would keep only the last of them and they get a list
// of their own.
struct Vector {
    QMap<QString, QByteArray> fields; // hex-decoded
    struct Export {
        QByteArray context;
        int length;
        QByteArray value;
    };
    QList<Export> exports;
};

// Reads the file line by line, remembering the current section and the last key. A value may stand
// on its key's line or on the lines after it, so plain values are collected as hex text and
// decoded in flush(), once complete.
QMap<QString, Vector> loadVectors()
{
    QFile file(qEnvironmentVariable("LUMARIS_SOURCE_DIR", QStringLiteral("."))
               + QStringLiteral("/packages/lumaris_api/tests/data/hpke-rfc9180-psk.txt"));
    if (!file.open(QIODevice::ReadOnly))
        qFatal("test vectors missing: %s", qPrintable(file.fileName()));
    QMap<QString, Vector> out;
    QString section;
    QString lastKey;
    QMap<QString, QString> hex;
    // Must run while section still names the section being finished, so it is called before a new
    // header is stored and once more after the loop for the last section.
    auto flush = [&]() {
        if (section.isEmpty())
            return;
        for (auto it = hex.cbegin(); it != hex.cend(); ++it)
            out[section].fields[it.key()] = QByteArray::fromHex(it.value().toLatin1());
        hex.clear();
    };
    // The value may be empty, which means it follows on the next line. Capitals are allowed in the
    // key for the sake of L.
    static const QRegularExpression keyLine(QStringLiteral("^([a-z_A-Z ]+):\\s*([0-9a-f]*)$"));
    static const QRegularExpression hexLine(QStringLiteral("^[0-9a-f]+$"));
    Vector::Export pending{};
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromLatin1(raw).trimmed();
        if (line.startsWith(QStringLiteral("## "))) {
            flush();
            section = line.mid(3);
            continue;
        }
        // Header lines also begin with #, so the "## " test has to come before this one or every
        // section would be dropped as a comment.
        if (section.isEmpty() || line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QStringLiteral("~~~")))
            continue;
        if (auto m = keyLine.match(line); m.hasMatch()) {
            lastKey = m.captured(1);
            if (lastKey == QStringLiteral("exporter_context")) {
                // The context opens a new export, and the reset keeps the length and value of the
                // previous one out of it.
                pending = {};
                pending.context = QByteArray::fromHex(m.captured(2).toLatin1());
            } else if (lastKey == QStringLiteral("L")) {
                // The length is written in decimal, unlike the values around it.
                pending.length = m.captured(2).toInt();
            } else if (lastKey != QStringLiteral("exported_value")) {
                hex[lastKey] = m.captured(2);
            } else if (!m.captured(2).isEmpty()) {
                pending.value = QByteArray::fromHex(m.captured(2).toLatin1());
                // The value completes the export, so the context and L must come before it in the
                // file.
                out[section].exports.append(pending);
            }
        } else if (hexLine.match(line).hasMatch()) {
            // Here the key line carried no value and stored nothing, so this line completes the
            // export. Each such line appends one entry, so an exported value has to fit on one
            // line.
            if (lastKey == QStringLiteral("exported_value")) {
                pending.value = QByteArray::fromHex(line.toLatin1());
                out[section].exports.append(pending);
            } else {
                hex[lastKey] += line;
            }
        }
    }
    flush();
    return out;
}

} // namespace

// initTestCase() runs before the other slots and fills m_vectors, which only vector() reads
// afterwards.
class TestHpke : public QObject {
    Q_OBJECT

private:
    QMap<QString, Vector> m_vectors;

private slots:
    void initTestCase()
    {
        m_vectors = loadVectors();
        // Exact counts make a cut or misread file fail here instead of comparing empty fields
        // later.
        QCOMPARE(m_vectors.size(), 2);
        for (const auto &v : m_vectors)
            QCOMPARE(v.exports.size(), 3);
    }

    void vector_data()
    {
        QTest::addColumn<QString>("section");
        QTest::newRow("A.1.2 AES-128-GCM") << QStringLiteral("A.1.2");
        QTest::newRow("A.2.2 ChaCha20-Poly1305") << QStringLiteral("A.2.2");
    }

    void vector()
    {
        QFETCH(QString, section);
        const auto &v = m_vectors[section];
        // A missing field gives an empty array, not an error.
        const auto f = [&](const char *k) { return v.fields.value(QString::fromLatin1(k)); };

        // hpkeDeriveKeyPair() returns the private key; the public one is computed from it below.
        // Both sides are compared as hex so that a mismatch prints readably.
        QCOMPARE(hpkeDeriveKeyPair(f("ikmE")).toHex(), f("skEm").toHex());
        QCOMPARE(hpkeDeriveKeyPair(f("ikmR")).toHex(), f("skRm").toHex());
        QCOMPARE(x25519PublicKey(f("skEm")).toHex(), f("pkEm").toHex());
        QCOMPARE(x25519PublicKey(f("skRm")).toHex(), f("pkRm").toHex());

        // Passing in the vector's ephemeral private key makes the result repeatable, so it can be
        // compared with published bytes.
        const auto encap = hpkeEncap(f("pkRm"), f("skEm"));
        QCOMPARE(encap.enc.toHex(), f("enc").toHex());
        QCOMPARE(encap.sharedSecret.toHex(), f("shared_secret").toHex());
        QCOMPARE(hpkeDecap(f("enc"), f("skRm")).toHex(), f("shared_secret").toHex());

        HpkeSuite suite;
        // The field was decoded to bytes, so it is turned back into hex text and read in base 16:
        // a byte 03 becomes "03" and then 3.
        suite.aeadId = quint16(f("aead_id").isEmpty() ? 0 : QString::fromLatin1(f("aead_id").toHex()).toInt(nullptr, 16));
        QCOMPARE(f("mode").toHex(), QByteArray("01"));
        auto sender = hpkeKeySchedule(suite, kModePsk, encap.sharedSecret, f("info"), f("psk"), f("psk_id"));
        QCOMPARE(sender.key().toHex(), f("key").toHex());
        QCOMPARE(sender.baseNonce().toHex(), f("base_nonce").toHex());
        QCOMPARE(sender.exporterSecret().toHex(), f("exporter_secret").toHex());

        QCOMPARE(sender.seal(f("aad"), f("pt")).toHex(), f("ct").toHex());
        QCOMPARE(sender.sequence(), quint64(1));

        auto recipient = hpkeKeySchedule(suite, kModePsk, hpkeDecap(f("enc"), f("skRm")), f("info"), f("psk"),
                                         f("psk_id"));
        QByteArray forged = f("ct");
        // One flipped bit in the first byte is enough to make authentication fail.
        forged[0] = char(forged[0] ^ 1);
        QVERIFY(!recipient.open(f("aad"), forged));
        QCOMPARE(recipient.sequence(), quint64(0)); // a failed open does not use up the nonce
        // The genuine message opens in the same context right after the forged one, which works
        // only if the sequence is still 0.
        QCOMPARE(recipient.open(f("aad"), f("ct")).value_or(QByteArray()).toHex(), f("pt").toHex());

        // The sender has already sealed a message, so this also shows that exported secrets do not
        // depend on the sequence number.
        for (const auto &e : v.exports)
            QCOMPARE(sender.exportSecret(e.context, e.length).toHex(), e.value.toHex());
    }

    // The envelope's suite has no published vector; seal and open must agree,
    // and the nonce must move with the sequence number.
    void aes256RoundTripWithSequence()
    {
        const QByteArray skR = hpkeDeriveKeyPair(QByteArray(32, 'r'));
        const auto encap = hpkeEncap(x25519PublicKey(skR));
        // 32 bytes is the shortest key allowed; pskRules() shows 31 being refused.
        const QByteArray psk(32, 'p');
        HpkeSuite suite; // AES-256-GCM
        auto s = hpkeKeySchedule(suite, kModePsk, encap.sharedSecret, "info", psk, "id");
        auto r = hpkeKeySchedule(suite, kModePsk, hpkeDecap(encap.enc, skR), "info", psk, "id");
        QCOMPARE(s.key().size(), 32);
        const QByteArray c0 = s.seal("aad", "same");
        const QByteArray c1 = s.seal("aad", "same");
        // Key, associated data and plaintext are equal, so only the nonces for sequence 0 and 1
        // can make the two differ.
        QVERIFY(c0 != c1);
        QVERIFY(!r.open("aad", c1)); // out of order: wrong nonce
        // The failed attempt left r at sequence 0, so c0 and then c1 open in the order they were
        // sealed.
        QCOMPARE(*r.open("aad", c0), QByteArray("same"));
        QCOMPARE(*r.open("aad", c1), QByteArray("same"));
        // Both sides now stand at sequence 2, so the nonce matches and the associated data alone
        // causes the refusal.
        QVERIFY(!r.open("other aad", s.seal("aad", "x")));
    }

    // Each row breaks one rule and keeps the other, yet both expect the same message.
    void pskRules_data()
    {
        QTest::addColumn<QByteArray>("psk");
        QTest::addColumn<QByteArray>("pskId");
        QTest::newRow("psk 31 bytes") << QByteArray(31, 'p') << QByteArray("id");
        QTest::newRow("empty psk_id") << QByteArray(32, 'p') << QByteArray();
    }

    void pskRules()
    {
        QFETCH(QByteArray, psk);
        QFETCH(QByteArray, pskId);
        try {
            hpkeKeySchedule(HpkeSuite{}, kModePsk, QByteArray(32, 's'), "info", psk, pskId);
            QFAIL("accepted");
        } catch (const ArgumentError &e) {
            QCOMPARE(e.message(), QStringLiteral("psk must be >= 32 bytes and psk_id non-empty"));
        }
    }

    // RFC 5869's own vectors, with outputs longer than one block; and a
    // labelled expansion that long equals the plain one over its labelled info.
    void hkdf_data()
    {
        // Inputs are raw bytes, while prk and okm are hex text because hkdf() compares them with
        // toHex().
        QTest::addColumn<QByteArray>("ikm");
        QTest::addColumn<QByteArray>("salt");
        QTest::addColumn<QByteArray>("info");
        QTest::addColumn<QByteArray>("prk");
        QTest::addColumn<QByteArray>("okm");
        QTest::newRow("rfc5869 case 1") << QByteArray(22, '\x0b') << QByteArray::fromHex("000102030405060708090a0b0c")
                                        << QByteArray::fromHex("f0f1f2f3f4f5f6f7f8f9")
                                        << QByteArray("077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5")
                                        << QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                                                      "34007208d5b887185865");
        QTest::newRow("rfc5869 case 3") << QByteArray(22, '\x0b') << QByteArray() << QByteArray()
                                        << QByteArray("19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04")
                                        << QByteArray("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                                                      "9d201395faa4b61a96c8");
    }
    void hkdf()
    {
        QFETCH(QByteArray, ikm);
        QFETCH(QByteArray, salt);
        QFETCH(QByteArray, info);
        QFETCH(QByteArray, prk);
        QFETCH(QByteArray, okm);
        const QByteArray extracted = hkdfExtract(salt, ikm);
        QCOMPARE(extracted.toHex(), prk);
        // 42 bytes are 84 hex digits and need two SHA-256 blocks, 32 + 10.
        QCOMPARE(hkdfExpand(extracted, info, 42).toHex(), okm);
        // A shorter request must be a prefix of the longer one: 20 bytes, 40 hex digits.
        QCOMPARE(hkdfExpand(extracted, info, 20).toHex(), okm.left(40));

        const QByteArray suite = HpkeSuite{}.suiteId();
        // Below one block, exactly one, one byte over, and three blocks (32 + 32 + 16).
        for (int length : {12, 32, 33, 80}) {
            // The labelled info starts with the length as two big-endian bytes. For 80 the hex is
            // "50", padded to "0050", giving 00 50; without the padding the prefix would be one
            // byte.
            const QByteArray labeled = QByteArray::fromHex(QByteArray::number(length, 16).rightJustified(4, '0'))
                                       + "HPKE-v1" + suite + "label" + info;
            QCOMPARE(labeledExpand(suite, extracted, "label", info, length).toHex(),
                     hkdfExpand(extracted, labeled, length).toHex());
        }
    }

    void smallOrderPublicKeyRefused()
    {
        // A small-order point gives the same X25519 result whatever the private key, so
        // encapsulation must throw instead of deriving a secret from it.
        QVERIFY_THROWS_EXCEPTION(ArgumentError, hpkeEncap(QByteArray(32, '\0')));
    }
};

QTEST_GUILESS_MAIN(TestHpke)
#include "tst_hpke.moc"
