#pragma once
// The country list's sections as models for the list view: one row per
// section, and per section one row per card (or compact row). A new set of
// sections changes only what differs: a card whose facts change (the
// connect target, a star) is updated in place, a section whose countries
// stay in the same order keeps its cards, and only a section that gains,
// loses or reorders countries is built anew. A refresh that brings the same
// list changes nothing on screen.

#include <QAbstractListModel>
#include <QList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

namespace lumaris::app {

// The entries of one section; the role "entry" holds what a card shows
// ({code, name, servers, serversText, favorite, subtitle, cardSubtitle,
// uptimeText, target}).
class CountryEntryRows : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role { EntryRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<QVariantMap> &entries() const { return m_entries; }
    void setEntries(QList<QVariantMap> entries);

signals:
    // After a reset, once every view of the model has taken the new rows.
    void rebuilt();

private:
    QList<QVariantMap> m_entries;
};

// One section as the view shows it: its title ("" for an untitled one), the
// translated heading and its entries.
struct SectionRow {
    QString title;
    QString titleText;
    QList<QVariantMap> entries;
};

// The sections; roles "title", "titleText", "count", "entries" (a
// CountryEntryRows) and "last" (the list's last section).
class CountrySectionRows : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    enum Role { TitleRole = Qt::UserRole + 1, TitleTextRole, CountRole, EntriesRole, LastRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    void setSections(const QList<SectionRow> &sections);
    // The entries of section i (none past the end).
    const CountryEntryRows *entriesAt(int i) const { return m_sections.value(i).entries; }

signals:
    // After a reset, once every view of the model has taken the new rows.
    void rebuilt();

private:
    struct Shown {
        QString title;
        QString titleText;
        CountryEntryRows *entries = nullptr;
    };
    QList<Shown> m_sections;
};

} // namespace lumaris::app
