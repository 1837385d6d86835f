#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QWidget;

namespace quillpost {

/// The windows' only way to show a message box or ask the user something. The real one calls
/// Qt's modal static functions with the window as parent; tests install a scripted one.
class Dialogs
{
public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
    /// A Yes/No question; true only for Yes (closing the box counts as No).
    virtual bool question(QWidget* parent, const QString& title, const QString& text) = 0;
    /// A line of text, or nothing when cancelled.
    virtual std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                            const QString& value = {}) = 0;
    /// One of `items`, or nothing when cancelled.
    virtual std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                            const QStringList& items) = 0;
    /// Chosen files to open; empty when cancelled.
    virtual QStringList open_file_names(QWidget* parent, const QString& title, const QString& filter) = 0;
    /// One file to open; empty when cancelled.
    virtual QString open_file_name(QWidget* parent, const QString& title, const QString& filter) = 0;
    /// A file to save to, with the filter the user left chosen in `chosen_filter`; empty when cancelled.
    virtual QString save_file_name(QWidget* parent, const QString& title, const QString& name, const QString& filter,
                                   QString* chosen_filter) = 0;
    /// An existing folder, `folder` chosen at first; empty when cancelled.
    virtual QString existing_folder(QWidget* parent, const QString& title, const QString& folder) = 0;

    /// The process-wide instance (the real one unless a test installed another).
    static Dialogs& current();
    /// Replaces the process-wide instance and returns the previous one.
    static std::unique_ptr<Dialogs> install(std::unique_ptr<Dialogs> dialogs);
};

/// Qt's own modal boxes and dialogs.
class QtDialogs final : public Dialogs
{
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void critical(QWidget* parent, const QString& title, const QString& text) override;
    bool question(QWidget* parent, const QString& title, const QString& text) override;
    std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                    const QString& value) override;
    std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                    const QStringList& items) override;
    QStringList open_file_names(QWidget* parent, const QString& title, const QString& filter) override;
    QString open_file_name(QWidget* parent, const QString& title, const QString& filter) override;
    QString save_file_name(QWidget* parent, const QString& title, const QString& name, const QString& filter,
                           QString* chosen_filter) override;
    QString existing_folder(QWidget* parent, const QString& title, const QString& folder) override;
};

} // namespace quillpost
