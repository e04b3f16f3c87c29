#pragma once

#include <QString>

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace bv {

// The recordings pane's dialogs, behind an interface so tests answer them without modal loops.
class RecordingDialogs {
  public:
    virtual ~RecordingDialogs() = default;
    // "Rename recording": a field starting with `current`, `placeholder` when empty. `done` gets
    // the text on "Save", nothing on "Cancel" or any other way out.
    virtual void askTitle(QWidget* parent, const QString& current, const QString& placeholder,
                          std::function<void(std::optional<QString>)> done) = 0;
    // The delete confirmation; `done` gets true for "Delete".
    virtual void confirmDelete(QWidget* parent, const QString& title, const QString& message,
                               std::function<void(bool)> done) = 0;
    // The export save panel: the chosen path, or nothing when cancelled.
    virtual std::optional<QString> chooseExportPath(QWidget* parent, const QString& suggestedName,
                                                    const QString& extension) = 0;
    // Says that the export wrote its file, and where.
    virtual void showExported(QWidget* parent, const QString& path) = 0;
};

// The export confirmation's text and detail line.
QString exportedText();
QString exportedDetail(const QString& path);

// Qt dialogs: a window-modal QDialog with a line edit, a QMessageBox with a destructive
// "Delete", and QFileDialog. Texts from recordings are plain text. With `tell`, the export's
// confirmation is told through it (the main window's notice, which blocks nothing) instead of
// a box of its own.
class QtRecordingDialogs final : public RecordingDialogs {
  public:
    std::function<void(const std::string&)> tell;

    void askTitle(QWidget* parent, const QString& current, const QString& placeholder,
                  std::function<void(std::optional<QString>)> done) override;
    void confirmDelete(QWidget* parent, const QString& title, const QString& message,
                       std::function<void(bool)> done) override;
    std::optional<QString> chooseExportPath(QWidget* parent, const QString& suggestedName,
                                            const QString& extension) override;
    void showExported(QWidget* parent, const QString& path) override;
};

}  // namespace bv
