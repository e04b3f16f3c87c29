/*
 * Finds and starts a desktop settings program for each purpose. A purpose maps to an ordered list
 * of commands, and the first whose program is found wins. Two replaceable functions, both empty at
 * first, can stand in for the real start and the real search. Opening looks only at the replaced
 * opener, while the availability check asks the replaced finder first and the opener second.
 */
#include "app/views/recorder/settings_links.h"

#include "platform/system/program_start.h"

#include <QStandardPaths>

#include <vector>

namespace bv {
namespace {

// Holds the replacement in a static made at first use, so a setter may run at any time, even
// during static initialisation. The reference lets the setter assign to the same object that the
// readers test.
std::function<void(SettingsLink)>& opener() {
    static std::function<void(SettingsLink)> replaced;
    return replaced;
}

std::function<QString(const QString&)>& finder() {
    static std::function<QString(const QString&)> replaced;
    return replaced;
}

// Order is preference: the later entry is tried only when the earlier program is not found.
// settingsLinkMissingText() names the first entry's program for each purpose, so change the two
// together.
std::vector<SettingsCommand> candidates(SettingsLink link) {
    // pavucontrol's tabs: 2 recording (who records what), 4 input devices.
    switch (link) {
        case SettingsLink::microphone:
            return {{"pavucontrol", {"--tab=4"}}, {"gnome-control-center", {"sound"}}};
        case SettingsLink::screenCapture:
            return {{"pavucontrol", {"--tab=2"}}, {"gnome-control-center", {"sound"}}};
        case SettingsLink::localNetwork:
            return {{"gnome-control-center", {"network"}}};
        case SettingsLink::notifications:
            return {{"gnome-control-center", {"notifications"}}};
    }
    return {};
}

}  // namespace

std::optional<SettingsCommand> settingsCommand(SettingsLink link,
                                               const std::function<QString(const QString&)>& find) {
    // Each command is a copy, so its bare program name can be replaced by the path found.
    for (SettingsCommand command : candidates(link)) {
        QString path = find(command.program);
        if (path.isEmpty()) continue;
        command.program = path;
        return command;
    }
    return std::nullopt;
}

void openSettingsLink(SettingsLink link) {
    if (opener()) {
        opener()(link);
        return;
    }
    auto command = settingsCommand(
        link, [](const QString& program) { return QStandardPaths::findExecutable(program); });
    if (!command) return;
    // Not QProcess::startDetached(): its program keeps the signals this process blocks.
    std::vector<std::string> arguments;
    for (const QString& argument : command->arguments) arguments.push_back(argument.toStdString());
    (void)platform::startDetachedProgram(command->program.toStdString(), arguments);
}

void setSettingsLinkOpener(std::function<void(SettingsLink)> replacement) {
    opener() = std::move(replacement);
}

bool settingsLinkAvailable(SettingsLink link) {
    // A replaced finder decides even when the opener is replaced too: if it finds nothing, the
    // link counts as unavailable although openSettingsLink() would still call the opener.
    if (finder()) return settingsCommand(link, finder()).has_value();
    if (opener()) return true;
    return settingsCommand(
               link, [](const QString& program) { return QStandardPaths::findExecutable(program); })
        .has_value();
}

QString settingsLinkMissingText(SettingsLink link) {
    switch (link) {
        case SettingsLink::microphone:
        case SettingsLink::screenCapture:
            return QStringLiteral("Install pavucontrol to open the sound settings from here.");
        case SettingsLink::localNetwork:
            return QStringLiteral(
                "Install gnome-control-center to open the network settings from here.");
        case SettingsLink::notifications:
            return QStringLiteral(
                "Install gnome-control-center to open the notification settings from here.");
    }
    // Reached only by a value outside the enum; without a default case, a compiler can warn about
    // an enumerator that was left out.
    return {};
}

void setSettingsProgramFinder(std::function<QString(const QString&)> replacement) {
    finder() = std::move(replacement);
}

}  // namespace bv
