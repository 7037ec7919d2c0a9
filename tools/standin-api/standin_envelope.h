#pragma once
// The serving side of the API envelope: opens a request envelope with the
// fleet's private key and the pre-shared key, and seals the answer with the
// key the request's exporter secret gives.

#include <lumaris_api/envelope.h>

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace lumaris::standin {

struct FleetSecret {
    int keyId = 1;
    QByteArray privateKey; // 32 bytes, X25519
    QByteArray psk;        // the pre-shared key text's bytes
};

// Why an envelope could not be opened (the stand-in answers 400).
class EnvelopeRefused : public std::runtime_error {
public:
    explicit EnvelopeRefused(const std::string &why) : std::runtime_error(why) {}
};

struct OpenedEnvelope {
    QByteArray header;
    int keyId = 0;
    QString platform;
    QString os;
    QString version;
    quint8 form = 0;
    QString method;
    QString path; // with "?" and the query when there is one
    QByteArray body;
    std::optional<QString> deviceId;
    // for the answer
    QByteArray enc;
    QByteArray exporterSecret;
};

// Raises EnvelopeRefused with a short reason.
OpenedEnvelope openEnvelope(const QByteArray &envelope, const FleetSecret &secret);
// The answer envelope: 32 random salt bytes, then the sealed frame.
QByteArray sealAnswer(const OpenedEnvelope &request, const QByteArray &frame);

} // namespace lumaris::standin
