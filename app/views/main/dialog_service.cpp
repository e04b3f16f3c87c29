/*
 * Shows each alert as a heap-allocated QMessageBox that returns to the caller at once and deletes
 * itself on close.
 */
#include "app/views/main/dialog_service.h"

#include "app/views/main/message_box.h"

#include <QMessageBox>

namespace bv {

void MessageBoxDialogService::showError(QWidget* parent, const QString& title,
                                        const QString& message, std::function<void()> dismissed) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, message, QMessageBox::Ok, parent);
    // The default, Qt::AutoText, would render a message that looks like HTML as markup.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    // Escape and the title bar's close button emit finished too, so the callback doesn't hang on
    // OK being clicked.
    QObject::connect(box, &QMessageBox::finished, box, [dismissed = std::move(dismissed)] {
        if (dismissed) dismissed();
    });
    prepareAppMessageBox(box);
    box->open();
}

void MessageBoxDialogService::showNotice(const QString& message, const QString& informativeText) {
    auto* box =
        new QMessageBox(QMessageBox::Information, appDialogTitle(), message, QMessageBox::Ok);
    box->setInformativeText(informativeText);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    prepareAppMessageBox(box);
    // Unlike open(), show() leaves the other windows usable.
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace bv
