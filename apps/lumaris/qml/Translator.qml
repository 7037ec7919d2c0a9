import QtQml

// The screens' view of the translation loader: i18n.tr(key, args). Reading
// the locale here makes every binding that translates depend on it, so the
// texts follow a change of language.
QtObject {
    property QtObject loader
    readonly property string locale: loader ? loader.locale : "en"

    function tr(key, args) {
        if (!loader || locale === "")
            return key
        return loader.tr(key, args === undefined ? {} : args)
    }

    function plural(key, count, args) {
        if (!loader || locale === "")
            return key
        return loader.plural(key, count, args === undefined ? {} : args)
    }
}
