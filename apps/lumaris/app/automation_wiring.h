#pragma once
// The composition root's automation steps of development builds: the hooks
// of the bypass check, the target over the long-lived services, and, with
// the feature `automation`, the server on 127.0.0.1.

#include "app/composition_root.h"

#include <memory>

namespace lumaris::app {

class AppAutomationTarget;
class AutomationServer;
class WindowScreens;

struct AutomationParts {
    AutomationParts();
    // Stops the server and removes its connection file. The target stays:
    // a request under way may still resume into it.
    ~AutomationParts();

    std::unique_ptr<WindowScreens> screens;
    std::unique_ptr<AppAutomationTarget> target;
    std::unique_ptr<AutomationServer> server; // none: not started
};

// Builds the hooks and the target after the root view, and starts the server
// when the build has the feature and `place` is given. A port that cannot be
// bound or a connection file that cannot be written is logged as WARNING
// "automation server not started: <error>" and start-up goes on.
std::shared_ptr<AutomationParts> startAutomation(StartupState &state, const std::optional<AutomationPlace> &place);

} // namespace lumaris::app
