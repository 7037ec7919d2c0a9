#pragma once
// The world of `make run` and of the whole-program test: the main-road world
// with a small fleet of several countries (the world's two German servers and
// one more server in France, Sweden and the United States), and the file that
// tells a development build of the program where the world's services are.

#include "main_road_world.h"

#include <lumaris_base/json.h>

#include <functional>
#include <map>
#include <optional>

namespace lumaris::helper::e2e {

struct LocalFleet {
    // The country code of each server, by the address it listens on.
    std::map<QString, QString> countryOfHost;
    // The fleet file the stand-in API is started with.
    QString file;
};

// Adds the servers of the further countries to the world and writes their
// fleet into the world's folder. None when a server did not come up or
// `stopped` says to give up; `error` then says why.
std::optional<LocalFleet> buildLocalFleet(MainRoadWorld &world, QString &error,
                                          const std::function<bool()> &stopped = {});

// The content of the file after "--world": the API at `apiBase`, the helper's
// port (the world's helper, else the service's own port), the echo services
// (their CA copied to `caFile`) and the tunnel's DNS.
Json localWorldFile(MainRoadWorld &world, const QString &apiBase, const QString &caFile);

} // namespace lumaris::helper::e2e
