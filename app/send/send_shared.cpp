/*
 * Holds the references and options the send parts share, and closes the flow when no send is
 * running.
 */
#include "app/send/send_shared.h"

namespace bv {

SendShared::SendShared(RecordingLibrary& library, SendNode& node, filedrop::BonjourBrowser& browser,
                       platform::Scheduler& mainThread, platform::SettingsStore& settings,
                       SendModelOptions options)
    : library(library),
      node(node),
      browser(browser),
      mainThread(mainThread),
      settings(settings),
      options(std::move(options)) {}

void SendShared::close() {
    if (!phase.isIdle()) return;  // a send in progress ends only by cancel()
    // Asynchronous steps compare this number, so those begun earlier no longer match.
    ++attempt;
    browser.stop();
    isPresented = false;
    notify();
}

}  // namespace bv
