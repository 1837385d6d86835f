#include "support/scripted_dialogs.h"

#include <QTest>

using namespace Qt::Literals::StringLiterals;

namespace quillpost::test {

namespace {

template <typename T>
T next(std::deque<T>& script, const QString& what)
{
    if (script.empty()) {
        QTest::qFail(qPrintable(u"no scripted answer for "_s + what), __FILE__, __LINE__);
        return T{};
    }
    const T answer = script.front();
    script.pop_front();
    return answer;
}

} // namespace

void ScriptedDialogs::information(QWidget*, const QString& title, const QString& text)
{
    shown.append({u"information"_s, title, text});
}

void ScriptedDialogs::warning(QWidget*, const QString& title, const QString& text)
{
    shown.append({u"warning"_s, title, text});
}

void ScriptedDialogs::critical(QWidget*, const QString& title, const QString& text)
{
    shown.append({u"critical"_s, title, text});
}

bool ScriptedDialogs::question(QWidget*, const QString& title, const QString& text)
{
    shown.append({u"question"_s, title, text});
    return next(answers, text);
}

std::optional<QString> ScriptedDialogs::get_text(QWidget*, const QString& title, const QString& label, const QString&)
{
    shown.append({u"text"_s, title, label});
    return next(texts, label);
}

std::optional<QString> ScriptedDialogs::get_item(QWidget*, const QString& title, const QString& label,
                                                 const QStringList& items)
{
    shown.append({u"item"_s, title, label, items});
    return next(texts, label);
}

QStringList ScriptedDialogs::open_file_names(QWidget*, const QString& title, const QString&)
{
    shown.append({u"open"_s, title, {}});
    return next(files, title);
}

QString ScriptedDialogs::open_file_name(QWidget*, const QString& title, const QString&)
{
    shown.append({u"open"_s, title, {}});
    return next(files, title).value(0);
}

QString ScriptedDialogs::save_file_name(QWidget*, const QString& title, const QString&, const QString& filter,
                                        QString* chosen_filter)
{
    shown.append({u"save"_s, title, {}});
    QString chosen = filter.section(u";;"_s, 0, 0);
    if (!filters.empty()) {
        chosen = filters.front();
        filters.pop_front();
    }
    if (chosen_filter)
        *chosen_filter = chosen;
    return next(files, title).value(0);
}

QString ScriptedDialogs::existing_folder(QWidget*, const QString& title, const QString& folder)
{
    shown.append({u"folder"_s, title, folder});
    return next(files, title).value(0);
}

ScriptedDialogsScope::ScriptedDialogsScope()
{
    auto dialogs = std::make_unique<ScriptedDialogs>();
    scripted = dialogs.get();
    previous = Dialogs::install(std::move(dialogs));
}

ScriptedDialogsScope::~ScriptedDialogsScope()
{
    Dialogs::install(std::move(previous));
}

ScriptedDialogs* ScriptedDialogsScope::operator->() const
{
    return scripted;
}

ScriptedDialogs& ScriptedDialogsScope::get() const
{
    return *scripted;
}

} // namespace quillpost::test
