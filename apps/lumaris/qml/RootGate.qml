import QtQuick
import Lumaris

// The page of "/": the consent screen while the stored consent is older
// than the current version, else the blocked screen while the server
// blocks this client, else the home screen inside the base-search gate.
// A change of choice cross-fades over 400 ms.
Item {
    id: gate
    required property AppRoot root
    objectName: "rootGate"
    readonly property string choice: !root.consent.accepted ? "consent" : (root.block.blocked ? "blocked" : "home")
    readonly property int fade: root.ui.motion.reduced ? 0 : 400

    component Fading: Loader {
        required property string key
        anchors.fill: parent
        active: gate.choice === key || opacity > 0
        opacity: gate.choice === key ? 1 : 0
        visible: opacity > 0
        Behavior on opacity { NumberAnimation { duration: gate.fade; easing.type: Easing.Linear } }
    }

    Fading {
        key: "consent"
        sourceComponent: ConsentScreen {
            objectName: "consent"
            consent: gate.root.consent
            ui: gate.root.ui
        }
    }
    Fading {
        key: "blocked"
        sourceComponent: BlockedScreen {
            objectName: "blocked"
            block: gate.root.block
            ui: gate.root.ui
            onContact: gate.root.logMenuRoute("/support")
        }
    }
    Fading {
        key: "home"
        sourceComponent: BaseSearchGate {
            objectName: "home-base"
            base: gate.root.base
            vpn: gate.root.vpn
            ui: gate.root.ui
            HomeScreen {
                objectName: "home"
                anchors.fill: parent
                root: gate.root
            }
        }
    }
}
