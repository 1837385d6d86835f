#include "ui/field_line.h"

#include "core/text/templating.h"

#include <QCursor>
#include <QMenu>
#include <QResizeEvent>

using namespace Qt::Literals::StringLiterals;

namespace quillpost {

namespace {

const QString LEAD = u"Поля:"_s;
const QString MORE_LINK = u"more"_s;

QString braced(const QString& name)
{
    return u'{' + name + u'}';
}

QString link(const QString& href, const QString& text)
{
    return u"<a href=\""_s + href + u"\" style=\"text-decoration:none\">"_s + escape_html(text) + u"</a>"_s;
}

} // namespace

FieldLine::FieldLine(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::RichText);
    setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    setWordWrap(false);
    // Any width the layout can spare, never more: a long list must not widen the window.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    connect(this, &QLabel::linkActivated, this, &FieldLine::_follow);
    set_names({});
}

void FieldLine::set_names(const QStringList& names)
{
    if (names == fields && !text().isEmpty())
        return;
    fields = names;
    QStringList listed;
    for (const QString& name : fields)
        listed.append(braced(name));
    setToolTip(u"<p>"_s + escape_html(listed.join(u' ')) +
               u"</p><p>Щелчок по полю вставляет его в тему или в текст письма — туда, где стоял курсор.</p>"_s);
    _lay_out();
}

const QStringList& FieldLine::names() const
{
    return fields;
}

qsizetype FieldLine::shown() const
{
    return fitting;
}

void FieldLine::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    if (event->size().width() != event->oldSize().width())
        _lay_out();
}

void FieldLine::changeEvent(QEvent* event)
{
    QLabel::changeEvent(event);
    // The window's style sheet sets the font after the line is made; what fits is measured in it.
    if (event->type() == QEvent::FontChange)
        _lay_out();
}

void FieldLine::_lay_out()
{
    const QFontMetrics metrics = fontMetrics();
    const int room = contentsRect().width() - 2 * margin();
    const auto width_of = [&](qsizetype count) {
        int width = metrics.horizontalAdvance(LEAD);
        for (qsizetype i = 0; i < count; ++i)
            width += metrics.horizontalAdvance(u' ' + braced(fields[i]));
        return width;
    };
    fitting = fields.size();
    if (width_of(fitting) > room) {
        const int more = metrics.horizontalAdvance(u" …"_s);
        fitting = 0;
        int width = metrics.horizontalAdvance(LEAD) + more;
        while (fitting < fields.size()) {
            width += metrics.horizontalAdvance(u' ' + braced(fields[fitting]));
            if (width > room)
                break;
            ++fitting;
        }
    }
    QString line = LEAD;
    for (qsizetype i = 0; i < fitting; ++i)
        line += u' ' + link(QString::number(i), braced(fields[i]));
    if (fitting < fields.size())
        line += u' ' + link(MORE_LINK, u"…"_s);
    setText(line);
}

void FieldLine::_follow(const QString& link)
{
    if (link != MORE_LINK) {
        bool number = false;
        const qsizetype index = link.toLongLong(&number);
        if (number && index >= 0 && index < fields.size())
            Q_EMIT chosen(braced(fields[index]));
        return;
    }
    QMenu menu(this);
    for (qsizetype i = fitting; i < fields.size(); ++i) {
        const QString placeholder = braced(fields[i]);
        connect(menu.addAction(placeholder), &QAction::triggered, this, [this, placeholder] {
            Q_EMIT chosen(placeholder);
        });
    }
    menu.exec(QCursor::pos()); // where the "…" was just clicked
}

} // namespace quillpost
