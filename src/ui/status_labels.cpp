#include "ui/status_labels.h"

#include "core/store/statuses.h"

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

const QHash<QString, QString> STATUS = {
    {RecipientStatus::pending, u"Ожидает"_s}, {RecipientStatus::sending, u"Отправляется"_s},
    {RecipientStatus::sent, u"Отправлено"_s}, {RecipientStatus::error, u"Ошибка"_s},
    {RecipientStatus::skipped, u"Пропущено"_s},
};

QString status_label(const QString& status)
{
    return STATUS.value(status, status);
}

} // namespace quillpost
