#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;

namespace bv {

// One running instance per user. The first instance listens on a local socket in the user's
// runtime folder (user-only access); a later launch sends it "reopen" and exits. Only that
// exact message is accepted; anything else closes the connection.
class SingleInstance : public QObject {
  public:
    // `socketPath` empty: <runtime folder>/<application id>.instance.
    explicit SingleInstance(std::function<void()> reopen, QString socketPath = {});
    ~SingleInstance() override;

    static QString defaultSocketPath();

    // Asks a running instance to reopen its main window. True when one answered.
    static bool notifyRunningInstance(const QString& socketPath, int timeoutMs = 1500);
    // Starts listening; false when the socket cannot be had (the application still runs).
    bool listen();
    const QString& socketPath() const { return socketPath_; }

    static constexpr const char* kReopenMessage = "reopen\n";

  private:
    void acceptConnections();

    std::function<void()> reopen_;
    QString socketPath_;
    QLocalServer* server_;
};

}  // namespace bv
