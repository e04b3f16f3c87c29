/*
 * Asks the user for a title, a delete confirmation or an export path, and reports a finished
 * export, all with Qt dialogs. The rename and delete dialogs open without blocking: the method
 * returns at once, the answer comes later through the callback stored in the connection to
 * `finished`, and the dialog deletes itself on closing. Choosing the export path differs: it waits
 * in the file panel and returns the result directly. The export report has no answer to give back,
 * so it needs no callback.
 */
#include "app/views/recordings/recording_dialogs.h"

#include "app/views/main/message_box.h"
#include "app/views/main/window_fit.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/metrics.h"
#include "app/views/theme/palette.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace bv {

void QtRecordingDialogs::askTitle(QWidget* parent, const QString& current,
                                  const QString& placeholder,
                                  std::function<void(std::optional<QString>)> done) {
    auto* dialog = new QDialog(parent);
    dialog->setWindowTitle(QStringLiteral("Rename recording"));
    // The dialog outlives this call, so it is on the heap; closing it frees it, its child widgets
    // and the stored callback.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Window-modal blocks only the parent's window. Without a parent there is no window to block,
    // so the whole application is.
    dialog->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    auto* column = new QVBoxLayout(dialog);
    column->setContentsMargins(theme::renameDialog::padding);
    column->setSpacing(theme::renameDialog::gap);
    auto* heading = new QLabel(QStringLiteral("Rename recording"), dialog);
    heading->setFont(theme::systemFont(13.5, theme::FontWeight::semibold));
    column->addWidget(heading);
    auto* message = new QLabel(
        QStringLiteral("The other device shows this title when you send the recording. Leave it "
                       "empty to go back to the original."),
        dialog);
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setFont(theme::systemFont(12));
    column->addWidget(message);
    auto* field = new QLineEdit(current, dialog);
    field->setObjectName(QStringLiteral("rename-field"));
    field->setPlaceholderText(placeholder);
    field->setAccessibleName(QStringLiteral("Title"));
    theme::applyTextFieldBox(field);
    column->addWidget(field);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new theme::GhostButton(QStringLiteral("Cancel"), false, dialog);
    auto* save = new theme::PrimaryButton(QStringLiteral("Save"), false, false, dialog);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    column->addLayout(buttons);
    QObject::connect(cancel, &QAbstractButton::clicked, dialog, &QDialog::reject);
    QObject::connect(save, &QAbstractButton::clicked, dialog, &QDialog::accept);
    QObject::connect(field, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    // Save, Return in the field, Cancel, Escape and the window's close button all end in
    // `finished`, so one connection answers for each way of closing. Delete-on-close is deferred
    // to the event loop, so `field` can still be read here.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [dialog, field, done = std::move(done)](int result) {
                         if (result == QDialog::Accepted) {
                             // Passed as typed, untrimmed. An empty string is an answer of its own
                             // (back to the original title) and must stay distinct from `nullopt`,
                             // which means no change was asked for.
                             done(field->text());
                         } else {
                             done(std::nullopt);
                         }
                         Q_UNUSED(dialog);
                     });
    dialog->setMinimumWidth(theme::renameDialog::minimumWidth);
    WorkAreaKeeper::keep(dialog);
    dialog->open();
}

void QtRecordingDialogs::confirmDelete(QWidget* parent, const QString& title,
                                       const QString& message, std::function<void(bool)> done) {
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Warning);
    // Qt would otherwise detect markup and render it; a title containing tags has to show as
    // typed.
    box->setTextFormat(Qt::PlainText);
    box->setText(title);
    box->setInformativeText(message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    QPushButton* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Deleting cannot be undone: Return keeps the recordings, only a deliberate "Delete" removes.
    box->setDefaultButton(cancel);
    // Escape and the close button count as Cancel, so they too answer false.
    box->setEscapeButton(cancel);
    // With buttons added by hand the result code of `finished` does not tell which one was
    // pressed, so the clicked button is compared instead; anything but "Delete" gives false.
    QObject::connect(box, &QMessageBox::finished, box, [box, remove, done = std::move(done)] {
        done(box->clickedButton() == remove);
    });
    prepareAppMessageBox(box);
    box->open();
}

std::optional<QString> QtRecordingDialogs::chooseExportPath(QWidget* parent,
                                                            const QString& suggestedName,
                                                            const QString& extension) {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // The platform may report no music folder, or one that was never created; the home folder
    // stands in for both.
    if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
    // The extension comes without its dot: "wav" gives "Audio (*.wav)", an empty one lets all
    // files show.
    QString filter = extension.isEmpty() ? QStringLiteral("Audio (*)")
                                         : QStringLiteral("Audio (*.%1)").arg(extension);
    QString chosen = QFileDialog::getSaveFileName(parent, QStringLiteral("Export"),
                                                  QDir(folder).filePath(suggestedName), filter);
    // The panel returns an empty path when it is cancelled.
    if (chosen.isEmpty()) return std::nullopt;
    return chosen;
}

void QtRecordingDialogs::showExported(QWidget* parent, const QString& path) {
    // One line goes to `tell`, such as "Recording exported. Saved as /tmp/a.wav.", and no box is
    // created.
    if (tell) {
        tell((exportedText() + QStringLiteral(". Saved as ") + path + QLatin1Char('.'))
                 .toStdString());
        return;
    }
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::PlainText);
    box->setText(exportedText());
    box->setInformativeText(exportedDetail(path));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->addButton(QMessageBox::Ok);
    prepareAppMessageBox(box);
    box->open();
}

QString exportedText() {
    return QStringLiteral("Recording exported");
}

QString exportedDetail(const QString& path) {
    const QString lead = QStringLiteral("Saved as ");
    return lead + wrappablePath(path, 40, static_cast<int>(lead.size()));
}

}  // namespace bv
