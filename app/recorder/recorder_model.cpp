/*
 * Assembles the recorder: checks the environment, builds the sources and then the flow on the same
 * services, fills in absent defaults, connects the two and starts watching. The flow is given the
 * sources directly, while the sources report back through callbacks set here. The list of meeting
 * applications stands apart from this.
 */
#include "app/recorder/recorder_model.h"

#include "app/recorder/capture/capture_recovery.h"
#include "app/recorder/capture/recorder_engine.h"
#include "app/store/container/recording_container.h"

#include <stdexcept>

namespace bv {

RecorderModel::RecorderModel(RecordingLibrary& library, RecordingKeyProvider& keys,
                             OfferForSending offerForSending, RecorderModelEnvironment environment)
    : env_(required(std::move(environment))),
      sources_(services(), status_),
      flow_(services(), status_, sources_, library, keys, std::move(offerForSending)) {
    // The halves were handed env_ itself, which cannot be copied because it holds unique_ptrs, so
    // the defaults must be set in the member.
    RecorderModelEnvironment& env = env_;
    // background_ is declared last and exists only once the constructor's body runs, so its runner
    // cannot be taken any earlier.
    if (!env.background) env.background = background_.runner();
    if (!env.seal) {
        env.seal = [&keys](const std::filesystem::path& plain) {
            return RecordingContainer::protect(plain, keys);
        };
    }
    // Connected before the first refresh and the watchers below, so that whatever those report
    // already has a receiver.
    sources_.onSwitchEnded = [this] { flow_.runDeferred(); };
    sources_.onSoundServerLost = [this] { flow_.soundServerLost(); };
    sources_.onMessage = [this](const std::string& message) { flow_.setErrorMessage(message); };
    sources_.onNotice = [this](RecorderNotice notice) { flow_.setNotice(std::move(notice)); };
    sources_.refreshSources();
    sources_.refreshPermissions();
    flow_.watchReminder();
    sources_.watchDevices();
    flow_.watchEngine();
}

// The halves let go of the engine, the devices and the reminder as they go.
RecorderModel::~RecorderModel() = default;

// Dereferences both pointers, so it may be called only after required() has filled env_, the first
// member.
RecorderServices RecorderModel::services() {
    return {env_, *env_.settings, changes_, {env_.background, *env_.mainThread, life_}};
}

RecorderModelEnvironment RecorderModel::required(RecorderModelEnvironment environment) {
    if (!environment.mainThread || !environment.settings)
        throw std::invalid_argument("a recorder model needs a main thread and a settings store");
    return environment;
}

const std::vector<std::string>& meetingApplicationIdentifiers() {
    // Built once, on the first call; the reference stays valid until the program exits. New
    // entries must be lower case. Browsers are listed too, as a meeting can run in a tab.
    static const std::vector<std::string> identifiers = {
        "us.zoom.xos",
        "com.microsoft.teams2",
        "com.microsoft.teams",
        "cisco-systems.spark",
        "com.cisco.webexmeetingsapp",
        "com.tinyspeck.slackmacgap",
        "com.hnc.discord",
        "com.logmein.gotomeeting",
        "com.ringcentral.glip",
        "com.electron.dialpad",
        "com.electron.8x8---virtual-office",
        "org.jitsi.jitsi-meet",
        "com.electron.lark",
        "com.tencent.meeting",
        "com.tencent.tencentmeeting",
        "com.alibaba.dingtalkmac",
        "net.whatsapp.whatsapp",
        "ru.keepcoder.telegram",
        "com.tdesktop.telegram",
        "org.whispersystems.signal-desktop",
        "com.viber.osx",
        "im.riot.app",
        "com.apple.facetime",
        "com.google.chrome",
        "com.apple.safari",
        "com.microsoft.edgemac",
        "org.mozilla.firefox",
        "company.thebrowser.browser",
        "com.brave.browser",
        "com.operasoftware.opera",
        "com.vivaldi.vivaldi",
    };
    return identifiers;
}

}  // namespace bv
