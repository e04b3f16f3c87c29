#pragma once

#include <QWidget>

namespace bv {

// What a launch shows while it waits for the last run to end (it writes what it was asked to
// before it lets go): a small window saying that the application is finishing its last run and
// opens then, so that a user who clicked its icon sees at once that the click was heard. It
// goes when the launch has become the instance or given up. Closing it gives the launch up: the
// user no longer wants the application to open.
class LaunchWaitNotice final : public QWidget {
  public:
    static constexpr const char* kTitle = "Opening Brindlecast Vezare";
    static constexpr const char* kText =
        "Brindlecast Vezare is finishing its last run. It opens as soon as that is done.";

    LaunchWaitNotice();
    // The user closed the window: the launch stops waiting and ends.
    bool wasClosed() const { return closed_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    bool closed_ = false;
};

}  // namespace bv
