// The answer's frame and envelope. The input is a frame as the server would
// write it: it is read or refused with ApiParseException, and a frame that is
// read, written again, gives the same bytes. Sealed as the server seals an
// answer, it opens to the same outcome; with any one byte of the envelope
// changed it is refused.

#include <fuzz_support.h>

#include <lumaris_api/api_errors.h>
#include <lumaris_api/envelope.h>

using namespace lumaris::api;
using lumaris::fuzzing::require;

namespace {

// One request of the development fleet, sealed with a fixed ephemeral key.
const SealedRequest &request()
{
    static const SealedRequest *sealed = [] {
        const QByteArray fleetPrivate =
            QByteArray::fromHex("c5eb01eb457fe6c6f57577c5413b931550a162c71a03ac8d196babbd4e5ce0fd");
        const FleetKey fleet(1, x25519PublicKey(fleetPrivate));
        const ClientIdentity identity(ClientPlatform::app, ClientOs::win, QStringLiteral("0.1.12"),
                                      QStringLiteral("00112233445566778899aabbccddeeff"));
        const InnerRequest inner(QStringLiteral("GET"), QStringLiteral("/v1/ping"), {}, std::nullopt);
        const QByteArray ephemeral(32, '\x11');
        return new SealedRequest(sealRequest(fleet, identity, inner, ephemeral));
    }();
    return *sealed;
}

struct Outcome {
    std::optional<ResponseFrame> frame;
    QString refusal;
};

template <class Read> Outcome outcomeOf(Read read)
{
    try {
        return {read(), {}};
    } catch (const ApiParseException &e) {
        return {std::nullopt, e.message()};
    }
}

bool sameFrame(const ResponseFrame &a, const ResponseFrame &b)
{
    return a.version == b.version && a.status == b.status && a.reason == b.reason && a.body == b.body;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray frame = lumaris::fuzzing::bytesOf(data, size);
    const Outcome plain = outcomeOf([&] { return parseResponseFrame(frame); });
    if (plain.frame) {
        const ResponseFrame &f = *plain.frame;
        require(encodeResponseFrame(f.status, f.reason.toLatin1(), f.body, f.version) == frame,
                "a frame read and written again is the same frame");
    }

    const SealedRequest &sealed = request();
    const QByteArray salt(kResponseSaltLength, '\x5a');
    const ResponseKey key = deriveResponseKey(sealed.context.exporterSecret, sealed.context.enc, salt);
    const QByteArray answer = salt + aeadSeal(kAeadAes256Gcm, key.key, key.nonce, {}, frame);
    const Outcome opened = outcomeOf([&] { return openResponse(sealed, answer); });
    require(bool(opened.frame) == bool(plain.frame) && opened.refusal == plain.refusal
                && (!opened.frame || sameFrame(*opened.frame, *plain.frame)),
            "a sealed frame opens to what the frame reads as", opened.refusal + QStringLiteral(" / ") + plain.refusal);

    QByteArray changed = answer;
    const qsizetype at = qsizetype(size * 7919 % size_t(answer.size()));
    changed[at] = char(changed[at] ^ 0x01);
    const Outcome tampered = outcomeOf([&] { return openResponse(sealed, changed); });
    require(!tampered.frame, "a changed envelope is refused");
    return 0;
}
