#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The desktop's settings that stand in for the system's privacy panes: the sound settings for
// the microphone and the computer audio, the network and notification settings. Each purpose
// has fixed programs with fixed arguments, started directly (never through a shell).
namespace bv {

enum class SettingsLink { microphone, screenCapture, localNetwork, notifications };

struct SettingsCommand {
    QString program;
    QStringList arguments;
    bool operator==(const SettingsCommand&) const = default;
};

// The first command of the purpose whose program `find` locates (an absolute path), or nothing.
std::optional<SettingsCommand> settingsCommand(SettingsLink link,
                                               const std::function<QString(const QString&)>& find);

// Starts the purpose's settings program when one is installed; does nothing otherwise. The
// program's own success is not followed.
void openSettingsLink(SettingsLink link);

// Replaces what openSettingsLink() does (tests); an empty function restores the real one.
void setSettingsLinkOpener(std::function<void(SettingsLink)> opener);

// Whether openSettingsLink() has a program to start for the purpose. With a replaced opener
// and no replaced finder, always true.
bool settingsLinkAvailable(SettingsLink link);
// What to install so that the purpose's settings open from here.
QString settingsLinkMissingText(SettingsLink link);
// Replaces how settingsLinkAvailable() looks for programs (tests); empty restores the real one.
void setSettingsProgramFinder(std::function<QString(const QString&)> finder);

}  // namespace bv
