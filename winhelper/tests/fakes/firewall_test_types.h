#pragma once
// The firewall's types as columns of Qt Test tables.

#include "firewall/filter_sets.h"

#include <QMetaType>

Q_DECLARE_METATYPE(lumaris::helper::firewall::FilterSet)
