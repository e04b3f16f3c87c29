#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

class QLocalServer;

namespace bv {

// One running instance per user. The instance is whoever holds an exclusive lock on a file
// beside its socket in a folder of the user's own: two launches at the same instant cannot both
// have it, and the kernel drops it when its holder ends, however it ends. The holder writes its
// process id and its state ("running", then "ending") into that file and listens on the local
// socket (user-only access); a later launch sends it "reopen" and exits once the instance has
// answered by closing the connection, which it does as soon as it has read the message. Only
// that exact message is accepted; anything else closes the connection too. Once its event loop
// has ended, the instance says it is ending and stops listening: a launch then waits for it to
// end (it is only writing what it was asked to) and becomes the instance.
class SingleInstance : public QObject {
  public:
    enum class Launch {
        handOver,    // a launch by the user or the session: a running instance is asked forward
        relaunched,  // started by an update: waits for the running instance to end, then runs
    };
    enum class Claim {
        primary,      // this process is the instance and listens
        handedOver,   // another instance runs and was asked to reopen its main window
        unanswered,   // another instance holds the lock but did not answer in time (hung,
                      // stopped), or said it was ending and did not end in time: the user is
                      // to be told, with runningPid()
        interrupted,  // the wait was given up (a termination signal)
        noLock,       // the lock file cannot be had: runs without the guarantee
    };
    // Waits up to the given time between tries; false gives the claim up.
    using Pause = std::function<bool(std::chrono::milliseconds)>;

    static constexpr std::chrono::milliseconds kRetryPause{50};
    // How long a handing-over launch waits for a running instance that is still starting.
    static constexpr std::chrono::milliseconds kHandOverLimit{10'000};
    // How long it waits for a running instance to answer a "reopen" it was sent: an instance
    // whose event loop turns answers at once.
    static constexpr std::chrono::milliseconds kAnswerLimit{4'000};
    // How long a launch waits for an instance that said it is ending: the end's budget, what is
    // left of the process after it, and a margin for a loaded machine.
    static constexpr std::chrono::milliseconds kEndingLimit{16'000};

    // A place for the socket (its lock beside it): its path, or empty when it cannot be had.
    using Place = std::function<QString()>;

    // `socketPath` empty: defaultPlaces().
    explicit SingleInstance(std::function<void()> reopen, QString socketPath = {});
    // The lock is made at the first of `places` where one can be made (where another instance
    // holds it, the claim stops there).
    SingleInstance(std::function<void()> reopen, std::vector<Place> places);
    ~SingleInstance() override;

    // In this order: <$XDG_RUNTIME_DIR>/<application id>.instance when the session's runtime
    // folder is the user's alone; "instance" in the app's own folder there
    // (platform::runtimeFolder()); in the state folder, where the journals go when the runtime
    // folder takes nothing; in the data folder, beside the library.
    static std::vector<Place> defaultPlaces();
    // The first of defaultPlaces() that can be had; empty when none.
    static QString defaultSocketPath();
    // The lock file of an instance socket: the socket's path with ".lock" appended.
    static QString lockPath(const QString& socketPath);

    // Sends a running instance "reopen" without waiting for its answer. True when it was sent.
    static bool notifyRunningInstance(const QString& socketPath, int timeoutMs = 1500);
    // The process id the lock's holder wrote into the lock file; none when unreadable.
    static std::optional<qint64> runningPid(const QString& socketPath);
    // Whether the lock's holder said it is ending.
    static bool saysEnding(const QString& socketPath);
    // What a launch tells the user when the running instance does not answer: that it runs but
    // does not respond, its process id, and how to end it.
    static QString notRespondingText(std::optional<qint64> pid);
    // What a run that could make no lock anywhere tells the user (`socketPath`: the last place
    // tried).
    static QString noLockText(const QString& socketPath);
    // Takes the lock, or hands over to (or, relaunched, waits for) the instance that holds it.
    Claim claim(Launch launch, const Pause& pause);
    // Runs `then` when a claim starts to wait for an instance that said it is ending.
    void whenWaitingForEnd(std::function<void()> then) { waitingForEnd_ = std::move(then); }
    // Takes the lock without waiting, then listens; only the lock's holder removes a socket
    // left behind by an instance that ended. False when another instance holds the lock or the
    // socket cannot be had.
    bool listen();
    bool holdsLock() const { return lockFd_ >= 0; }
    // The holder's event loop has ended: says so in the lock file, then stops listening (a
    // launch meanwhile learns it from the one or the other). The lock is kept until the end.
    void announceEnding();
    bool isListening() const;
    const QString& socketPath() const { return socketPath_; }

    static constexpr const char* kReopenMessage = "reopen\n";
    // The state lines of the lock file, of one length: the ending one is written over the other
    // without growing the file (on a full disk too).
    static constexpr const char* kRunningState = "running\n";
    static constexpr const char* kEndingState = "ending \n";

  private:
    enum class LockResult { taken, heldElsewhere, failed };
    enum class Answer { answered, noListener, silent, interrupted };
    LockResult tryLock();
    LockResult tryLockAt(const QString& lockFile);
    // Moves on to the next place that can be had (socketPath_ empty when none is left).
    void nextPlace();
    // Sends "reopen" and waits, pausing between looks, until the instance closes the connection.
    Answer askToReopen(const Pause& pause);
    void acceptConnections();

    std::function<void()> reopen_;
    std::function<void()> waitingForEnd_;
    std::vector<Place> places_;
    size_t placeAt_ = 0;  // the next place to try
    QString socketPath_;
    QLocalServer* server_;
    int lockFd_ = -1;
    long stateAt_ = 0;  // where the state line starts in the lock file
};

}  // namespace bv
