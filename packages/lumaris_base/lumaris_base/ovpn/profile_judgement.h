#pragma once
// One judgement of a profile read the way openvpn reads it, by one column of
// the directive table: the app's import check and the helper's sanitiser
// both take their decisions from here, so the two gates cannot read a line
// differently. What openvpn would refuse (an option it does not know, one it
// does not take inside <connection> or with that many arguments, a cipher its
// library lacks, a client without a way to log in, key material it would look
// for in a file), what would make it listen for others, and what it would
// stop to ask for at every connect (a key's passphrase, a one-time code) is
// refused with the line it stands on; what a gate takes out is listed with
// its line.

#include "profile_reader.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

namespace lumaris::ovpn {

enum class Gate { app, helper };

// Why a gate refuses a profile, and the line it names (0: the whole text).
struct Refusal {
    Refusal() = default;
    Refusal(int line, QString reason, bool numbered = true, QString key = {}, QMap<QString, QString> args = {})
        : line(line), reason(std::move(reason)), numbered(numbered), key(std::move(key)), args(std::move(args))
    {
    }

    int line = 0;
    QString reason;
    // Texts of their own (a block, a file) name what they refuse; the others
    // are written after their line number.
    bool numbered = true;
    // Reasons a user can act on also have a name of their own, for the app to
    // say them in the user's language ("profiles.problem.<key>", with `args`
    // and the line); empty for the reader's texts and an unknown option.
    QString key;
    QMap<QString, QString> args;

    // "line <n>: <reason>", or the reason alone.
    QString text() const;
};

// A line the gate takes out: denied, or skipped by openvpn where it does
// not know it ("setenv opt", "ignore-unknown-option"). `reduced` marks an
// auth-user-pass with a file, which stays as the bare line.
struct Removal {
    int line = 0;
    QByteArray option; // lower case
    bool reduced = false;
};

// Key material a profile names by file instead of carrying it inline.
struct FileReference {
    int line = 0;
    QByteArray option;
    QByteArray file;
};

struct Judgement {
    std::optional<Refusal> refusal; // set: the profile is refused, the lists below are incomplete
    QList<Entry> kept;              // what openvpn may read: removed lines gone, credentials bare
    QList<Removal> removed;         // in line order
    QList<FileReference> files;     // app: listed as missing; helper: a refusal
    bool credentialsLine = false;   // an auth-user-pass directive
    bool inlineCredentials = false; // an <auth-user-pass> block

    // openvpn asks for a user name and password: the directive without the
    // block that answers it.
    bool needsCredentials() const { return credentialsLine && !inlineCredentials; }
};

Judgement judgeProfile(const ReadProfile &read, Gate gate);

// What the top level says a profile is. openvpn takes these options nowhere
// else.
struct ProfileRole {
    bool client = false;    // "client", or "tls-client" with "pull"
    bool server = false;    // "server", "server-bridge", or "mode server"
};
ProfileRole profileRole(const ReadProfile &read);

// A read failure as both gates report it: a block that openvpn would not
// take inline is unsupported, whatever else is wrong with it.
Refusal readRefusal(const ReadProfile &read);

} // namespace lumaris::ovpn
