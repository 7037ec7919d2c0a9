// A presented certificate's subjectAltName DNS names: any bytes give a list,
// possibly empty. Where OpenSSL reads the bytes as exactly one certificate,
// the names are the ones it reads in the extension, none when the
// certificate has no such extension.

#include <fuzz_support.h>

#include "discovery/probe_client.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

using namespace lumaris::app;
using lumaris::fuzzing::require;

namespace {

// OpenSSL's DNS names, or none when it reads no single, well-formed extension.
std::optional<QStringList> opensslNames(const std::uint8_t *data, std::size_t size)
{
    const unsigned char *p = data;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(size)), X509_free);
    if (!cert || p != data + size)
        return std::nullopt;
    int critical = 0;
    auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, &critical, nullptr));
    if (!names)
        return critical == -1 ? std::optional<QStringList>(QStringList{}) : std::nullopt;
    QStringList out;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS)
            out << QString::fromLatin1(reinterpret_cast<const char *>(ASN1_STRING_get0_data(name->d.dNSName)),
                                       ASN1_STRING_length(name->d.dNSName));
    }
    GENERAL_NAMES_free(names);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QStringList names = subjectAltNames(lumaris::fuzzing::bytesOf(data, size));
    if (const auto expected = opensslNames(data, size))
        require(names == *expected, "the walk finds the DNS names OpenSSL reads",
                names.join(u',') + QStringLiteral(" / ") + expected->join(u','));
    return 0;
}
