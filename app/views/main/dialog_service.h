#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace bv {

// Alerts, behind an interface so tests can answer them without modal loops.
class DialogService {
  public:
    virtual ~DialogService() = default;
    // An error alert with one "OK" button; `dismissed` runs however the alert goes away.
    virtual void showError(QWidget* parent, const QString& title, const QString& message,
                           std::function<void()> dismissed) = 0;
    // A notice with one button; nothing waits for it.
    virtual void showNotice(const QString& message, const QString& informativeText) = 0;
};

// Window-modal message boxes, made up as every alert of the application (prepareAppMessageBox,
// which also gives each the application's one title); message texts are plain text.
class MessageBoxDialogService final : public DialogService {
  public:
    void showError(QWidget* parent, const QString& title, const QString& message,
                   std::function<void()> dismissed) override;
    void showNotice(const QString& message, const QString& informativeText) override;
};

}  // namespace bv
