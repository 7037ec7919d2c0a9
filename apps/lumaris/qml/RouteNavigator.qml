import QtQuick
import QtQuick.Controls
import Lumaris

// The root view's navigator: a stack of pages reached by route name. The
// navigator makes every page itself and destroys it once it has left the
// stack, so a page can be taken out of the middle of the history.
StackView {
    id: nav

    // Route name -> Component of its page.
    property var routes: ({})
    // The one page the navigator starts with, whatever the platform asked for.
    property string initialRoute: "/"
    readonly property var routeNames: Object.keys(routes)

    property var ownedPages: []

    function pushNamed(name, args, operation) {
        const page = pageFor(name, args)
        if (page)
            push(page, {}, operation === undefined ? StackView.PushTransition : operation)
        return page
    }

    function popPage() {
        if (depth > 1)
            pop()
    }

    function popToFirst() {
        if (depth > 1)
            pop(get(0, StackView.DontLoad))
    }

    function pageFor(name, args) {
        const component = routes[name]
        if (component === undefined)
            return unknownRoute(name, args)
        const page = component.createObject(nav)
        if (page === null) {
            console.error("route " + name + ": " + component.errorString())
            return null
        }
        ownedPages.push(page)
        return page
    }

    // A name without a route: logged, and an empty page that leaves again.
    function unknownRoute(name, args) {
        UnknownRoute.report(name, new Error().stack)
        const page = placeholderPage.createObject(nav, { objectName: "unknownRoute", routeArguments: args })
        page.firstFrameDrawn.connect(function() { dropPlaceholder(page) })
        ownedPages.push(page)
        // A page that is never drawn (no window) leaves on the next turn.
        if (!nav.Window.window)
            Qt.callLater(page.markDrawn)
        return page
    }

    function indexOfPage(page) {
        for (let i = 0; i < depth; ++i) {
            if (get(i, StackView.DontLoad) === page)
                return i
        }
        return -1
    }

    function dropPlaceholder(page) {
        const index = indexOfPage(page)
        if (index <= 0)
            return // gone already, or the first page: it stays, empty
        if (index === depth - 1) {
            pop(StackView.Immediate)
            return
        }
        // Out of the history: unstack down to the page below it and put the
        // pages above it back.
        const above = []
        for (let i = index + 1; i < depth; ++i)
            above.push(get(i, StackView.DontLoad))
        pop(get(index - 1, StackView.DontLoad), StackView.Immediate)
        push(above, StackView.Immediate)
    }

    // Pages that left the stack are destroyed once no transition moves them.
    function sweep() {
        if (busy)
            return
        const kept = []
        for (const page of ownedPages) {
            if (indexOfPage(page) >= 0)
                kept.push(page)
            else
                page.destroy()
        }
        ownedPages = kept
    }

    onDepthChanged: Qt.callLater(sweep)
    onBusyChanged: if (!busy) Qt.callLater(sweep)

    Component.onCompleted: pushNamed(initialRoute, undefined, StackView.Immediate)

    Component {
        id: placeholderPage
        UnknownRoutePage {}
    }
}
