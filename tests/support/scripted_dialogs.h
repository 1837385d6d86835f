#pragma once

#include "ui/dialogs.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <deque>
#include <memory>
#include <optional>

namespace quillpost::test {

/// One box or question the window showed.
struct ShownBox
{
    QString kind; // "information", "warning", "critical", "question", "text", "item", "open", "save", "folder"
    QString title;
    QString text;
    QStringList items{}; // what an item question offered
};

/// Records every box and answers from a script; an unscripted question fails the test.
class ScriptedDialogs final : public Dialogs
{
public:
    QList<ShownBox> shown;
    std::deque<bool> answers;                 // questions
    std::deque<std::optional<QString>> texts; // get_text and get_item
    std::deque<QStringList> files;            // open and save file names, and folders
    std::deque<QString> filters;              // the filter left chosen in a save question; else the first

    void information(QWidget*, const QString& title, const QString& text) override;
    void warning(QWidget*, const QString& title, const QString& text) override;
    void critical(QWidget*, const QString& title, const QString& text) override;
    bool question(QWidget*, const QString& title, const QString& text) override;
    std::optional<QString> get_text(QWidget*, const QString& title, const QString& label,
                                    const QString& value) override;
    std::optional<QString> get_item(QWidget*, const QString& title, const QString& label,
                                    const QStringList& items) override;
    QStringList open_file_names(QWidget*, const QString& title, const QString& filter) override;
    QString open_file_name(QWidget*, const QString& title, const QString& filter) override;
    QString save_file_name(QWidget*, const QString& title, const QString& name, const QString& filter,
                           QString* chosen_filter) override;
    QString existing_folder(QWidget*, const QString& title, const QString& folder) override; // text: `folder`
};

/// Installs a ScriptedDialogs for the life of this object and puts the previous one back after.
class ScriptedDialogsScope final
{
public:
    ScriptedDialogsScope();
    ~ScriptedDialogsScope();
    Q_DISABLE_COPY_MOVE(ScriptedDialogsScope)
    ScriptedDialogs* operator->() const;
    ScriptedDialogs& get() const;

private:
    ScriptedDialogs* scripted = nullptr;
    std::unique_ptr<Dialogs> previous;
};

} // namespace quillpost::test
