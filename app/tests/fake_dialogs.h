/*
 * Records each dialog as text instead of showing it, so a test can compare the wording and decide
 * itself when an error is dismissed.
 */
#pragma once

#include "app/views/main/dialog_service.h"

#include <QString>

#include <functional>
#include <vector>

namespace bv::test {

class FakeDialogs final : public DialogService {
  public:
    void showError(QWidget*, const QString& title, const QString& message,
                   std::function<void()> dismissed) override {
        errors.push_back(title + ": " + message);
        // Held, not run; a later error replaces it.
        dismiss = std::move(dismissed);
    }
    void showNotice(const QString& message, const QString& informative) override {
        notices.push_back(message + " / " + informative);
    }

    std::vector<QString> errors;
    std::vector<QString> notices;
    std::function<void()> dismiss;
};

}  // namespace bv::test
