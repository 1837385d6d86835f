#pragma once

#include <QHash>
#include <QString>

namespace quillpost {

/// Display labels of the recipient statuses; a status missing here is shown as it is.
extern const QHash<QString, QString> STATUS;

/// The label of `status` for the queue table and the export.
QString status_label(const QString& status);

} // namespace quillpost
