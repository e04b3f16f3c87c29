/*
 * Builds a settings section of four permission rows and keeps each row's pill, colours and click
 * behaviour in step with the recorder's snapshot, the session bus and the settings programs that
 * can be opened. The section owns the policy: it re-reads everything in one pass and hands each
 * row a missing-settings reason and a status. The row turns these into one of three forms: an
 * "Allow" button, a link to settings, or a note saying why no settings open. Clicks travel back
 * through two callbacks that the section fills in after building the rows. Rows are matched by
 * index throughout, so their order must agree wherever the array is used.
 */
#include "app/views/recorder/permissions_section.h"

#include "app/views/recorder/recorder_widgets.h"
#include "app/views/recorder/settings_links.h"
#include "app/views/recorder/source_panel.h"
#include "app/views/theme/buttons.h"
#include "app/views/theme/components.h"
#include "app/views/theme/focus_ring.h"
#include "app/views/theme/metrics.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace bv::recorder {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new status; unknown breaks out to share the final return.
QString pillText(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::allowed:
            return QStringLiteral("Allowed");
        case PermissionStatus::off:
            return QStringLiteral("Off");
        case PermissionStatus::notAsked:
            return QStringLiteral("Not asked yet");
        case PermissionStatus::unknown:
            break;
    }
    return QStringLiteral("Can’t check");
}

theme::TileTone pillTone(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::allowed:
            return theme::TileTone::green;
        case PermissionStatus::off:
            return theme::TileTone::red;
        case PermissionStatus::notAsked:
            return theme::TileTone::warn;
        case PermissionStatus::unknown:
            break;
    }
    return theme::TileTone::grey;
}

// Differs from the pill only when access is granted: allowed gives a blue tile beside a green
// pill, while off gives red for both.
theme::TileTone tileTone(PermissionStatus status) {
    return status == PermissionStatus::allowed ? theme::TileTone::blue : pillTone(status);
}

// The connection is checked first because a disconnected bus has no interface object to query. A
// failed query converts to false, so an error reads the same as no server.
bool notificationServiceAvailable() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) return false;
    return bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.Notifications"));
}

PermissionRow::PermissionRow(const QString& icon, const QString& title, const QString& detail,
                             QWidget* parent, const QString& opens)
    : QAbstractButton(parent), title_(title), detail_(detail), opens_(opens) {
    theme::takesKeyboardFocus(this, 8);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, theme::permissionRow::padding, 0, theme::permissionRow::padding);
    row->setSpacing(theme::permissionRow::gap);
    auto* tile = new theme::IconTile(icon, theme::TileTone::grey, theme::paneTile.size,
                                     theme::paneTile.symbol, this);
    // Mouse events pass through the tile, as through the texts, pill and arrow, so that a click on
    // them lands on the row itself. The "Allow" button keeps its own clicks.
    tile->setAttribute(Qt::WA_TransparentForMouseEvents);
    tile_ = tile;
    row->addWidget(tile);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(theme::permissionRow::lineGap);
    auto* titleLabel =
        plainLabel(title, theme::systemFont(13, theme::FontWeight::semibold), theme::ink, this);
    auto* detailLabel = plainLabel(detail, theme::systemFont(11.5), theme::inkTertiary, this);
    detailLabel->setWordWrap(true);
    detailLabel_ = detailLabel;
    missingNote_ = plainLabel(QString(), theme::systemFont(11.5), theme::warn, this);
    missingNote_->setObjectName(QStringLiteral("settings-missing"));
    missingNote_->setWordWrap(true);
    missingNote_->hide();
    for (QLabel* label : {titleLabel, detailLabel, missingNote_}) {
        label->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(label);
    }
    row->addLayout(texts, 1);
    row->addSpacing(theme::buttonGap);
    auto* pill = new theme::Pill(pillText(status_), pillTone(status_), this);
    pill->setAttribute(Qt::WA_TransparentForMouseEvents);
    pill_ = pill;
    row->addWidget(pill);
    auto* allowButton = new theme::GhostButton(QStringLiteral("Allow"), true, this);
    // The callback is assigned after construction, so it is tested at click time; calling an empty
    // std::function would throw.
    connect(allowButton, &QAbstractButton::clicked, this, [this] {
        if (allow) allow();
    });
    allow_ = allowButton;
    row->addWidget(allowButton);
    auto* arrow = new SymbolButton(QStringLiteral("arrow.up.forward.app"),
                                   theme::permissionRow::arrowSymbol, theme::SymbolWeight::medium,
                                   theme::accent, theme::smallSymbolButton, this);
    arrow->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Only a screen reader presses it (the pointer goes through to the row): it does what the
    // row does.
    arrow->setAccessibleName(QStringLiteral("Open Settings"));
    connect(arrow, &QAbstractButton::clicked, this, &QAbstractButton::click);
    arrow_ = arrow;
    row->addWidget(arrow);
    // The conditions of hitButton are repeated here because that test covers only the pointer: a
    // key press or the arrow's click() reaches this handler without it.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!asks_ && missing_.isEmpty() && openSettings) openSettings();
    });
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // Comes last because it writes to the labels, tile, pill, arrow and button created above.
    setStatus(PermissionStatus::unknown, false);
}

// Derives the whole look from the status, canAsk and the stored missing reason. Asking wins over a
// missing reason: notAsked with canAsk shows "Allow" and hides both arrow and note. Otherwise an
// empty reason shows the arrow, and a non-empty one shows the note instead. For example, off with
// a reason set gives a red pill, the note, no arrow and a plain cursor.
void PermissionRow::setStatus(PermissionStatus status, bool canAsk) {
    status_ = status;
    canAsk_ = canAsk;
    asks_ = status == PermissionStatus::notAsked && canAsk;
    // The current symbol name is passed back in, so only the tone changes.
    static_cast<theme::IconTile*>(tile_)->setSymbol(
        static_cast<theme::IconTile*>(tile_)->systemName(), tileTone(status));
    static_cast<theme::Pill*>(pill_)->setContent(pillText(status), pillTone(status));
    allow_->setVisible(asks_);
    const bool link = !asks_ && missing_.isEmpty();
    arrow_->setVisible(link);
    missingNote_->setText(missing_);
    missingNote_->setVisible(!asks_ && !missing_.isEmpty());
    static_cast<SymbolButton*>(arrow_)->setColor(
        status == PermissionStatus::allowed ? theme::inkTertiary : theme::accent);
    setToolTip(asks_ ? QString() : link ? QStringLiteral("Open Settings") : missing_);
    setCursor(link ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // Which settings it opens only while they can be opened: else the note says what to install.
    const QString detail =
        missing_.isEmpty() && !opens_.isEmpty() ? detail_ + QLatin1Char(' ') + opens_ : detail_;
    detailLabel_->setText(detail);
    // The row draws nothing of its own: a screen reader reads it by its title and its state,
    // then what it is for (and why no settings open, when none can).
    setAccessibleName(title_ + QStringLiteral(", ") + pillText(status));
    setAccessibleDescription(asks_ || missing_.isEmpty() ? detail
                                                         : detail + QLatin1Char(' ') + missing_);
}

// Replays the last status and canAsk, since the reason decides between link and note. This is why
// both values are kept as members.
void PermissionRow::setSettingsMissing(const QString& reason) {
    missing_ = reason;
    setStatus(status_, canAsk_);
}

QSize PermissionRow::sizeHint() const {
    return layout()->sizeHint();
}

// The description wraps: the row is as tall as its texts need at the width it gets, so the
// description is never cut or drawn over the title.
bool PermissionRow::hasHeightForWidth() const {
    return layout()->hasHeightForWidth();
}

int PermissionRow::heightForWidth(int width) const {
    return layout()->totalHeightForWidth(width);
}

// Refuses the pointer while the row is no link, so pressing beside "Allow" or on the missing note
// does nothing.
bool PermissionRow::hitButton(const QPoint& pos) const {
    return !asks_ && missing_.isEmpty() && rect().contains(pos);
}

// QAbstractButton leaves paintEvent pure virtual, so an override has to exist even though the
// child widgets do all the drawing.
void PermissionRow::paintEvent(QPaintEvent*) {}

PermissionsSection::PermissionsSection(RecorderControls& recorder, QWidget* parent,
                                       std::function<bool()> notifications)
    : QWidget(parent), recorder_(recorder), notifications_(std::move(notifications)) {
    setObjectName(QStringLiteral("permissions-section"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    buildRows();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) column->addWidget(dividerLine(this));
        column->addWidget(rows_[i]);
    }
    connectRowActions();

    // Read before subscribing, so the first notification is compared with a real value.
    lastReminder_ = recorder_.snapshot().isMicrophoneReminderEnabled;
    // The recorder reports other changes here too; only a flip of the reminder leads to a new
    // read, which includes blocking calls to the session bus. A permission that changes in the
    // snapshot by itself therefore does not update the rows through this path.
    subscription_ = recorder_.changes().subscribe([this] {
        bool reminder = recorder_.snapshot().isMicrophoneReminderEnabled;
        if (reminder == lastReminder_) return;
        lastReminder_ = reminder;
        refreshStatuses();
    });
    // Catches changes made in another program, such as the system settings, once the user comes
    // back. With this section as context object, the connection ends when the section is
    // destroyed.
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                if (state == Qt::ApplicationActive) refreshStatuses();
            });
}

// The indexes set here (0 microphone, 1 computer audio, 2 local network, 3 notifications) are
// relied on by the row actions and by the links array in refreshStatuses.
void PermissionsSection::buildRows() {
    rows_[0] = new PermissionRow(QStringLiteral("mic"), QStringLiteral("Microphone"),
                                 QStringLiteral("Records your side of the call."), this);
    rows_[1] = new PermissionRow(
        QStringLiteral("desktopcomputer"), QStringLiteral("Computer audio"),
        QStringLiteral("Records the meeting app’s audio, through the sound server’s monitor of "
                       "your speakers."),
        this, QStringLiteral("Opens the sound settings."));
    rows_[2] = new PermissionRow(
        QStringLiteral("wifi"), QStringLiteral("Local Network"),
        QStringLiteral("Finds your other devices on this network. Linux doesn’t let apps check "
                       "this one."),
        this, QStringLiteral("Opens the network settings."));
    rows_[3] = new PermissionRow(
        QStringLiteral("bell"), QStringLiteral("Notifications"),
        QStringLiteral("Only needed for “Offer to record when the microphone turns on”."), this);
    const char* ids[] = {"permission-microphone", "permission-screen", "permission-local-network",
                         "permission-notifications"};
    for (int i = 0; i < 4; ++i) rows_[i]->setObjectName(QString::fromLatin1(ids[i]));
}

// What "Allow" and a click on each row do.
void PermissionsSection::connectRowActions() {
    // The recorder may answer after this section is gone; the QPointer then reads null and the
    // callbacks do nothing.
    QPointer<PermissionsSection> self = this;
    rows_[0]->allow = [this, self] {
        // The answer's bool is ignored: the refresh takes the state from the snapshot, like every
        // other update.
        recorder_.requestMicrophoneAccess([self](bool) {
            if (self) self->refreshStatuses();
        });
    };
    rows_[0]->openSettings = [] { openSettingsLink(SettingsLink::microphone); };
    rows_[1]->openSettings = [this, self] {
        if (rows_[1]->status() == PermissionStatus::allowed) {
            openSettingsLink(SettingsLink::screenCapture);
            return;
        }
        // Asks first (the recorder probes the sound server again); the settings open only when
        // the computer audio is still missing.
        recorder_.refreshSourcesAndPermissions(false, true, [this, self] {
            // Must stay ahead of the lines below, which reach members through the raw this
            // pointer.
            if (!self) return;
            if (!recorder_.snapshot().screenCapturePermissionGranted)
                openSettingsLink(SettingsLink::screenCapture);
            refreshStatuses();
        });
    };
    rows_[2]->openSettings = [] { openSettingsLink(SettingsLink::localNetwork); };
    // Notifications cannot be asked for here: the server is there or not.
    rows_[3]->openSettings = [] { openSettingsLink(SettingsLink::notifications); };
}

// The constructor leaves every row at "Can’t check"; showing the section is normally what first
// fills in real statuses.
void PermissionsSection::showEvent(QShowEvent*) {
    refreshStatuses();
}

void PermissionsSection::refreshStatuses() {
    const SettingsLink links[] = {SettingsLink::microphone, SettingsLink::screenCapture,
                                  SettingsLink::localNetwork, SettingsLink::notifications};
    // Each call redraws the row with its previous status and the new reason; the setStatus calls
    // below then bring in the current status.
    for (int i = 0; i < 4; ++i)
        rows_[i]->setSettingsMissing(
            settingsLinkAvailable(links[i]) ? QString() : settingsLinkMissingText(links[i]));
    const RecorderSnapshot& s = recorder_.snapshot();
    // Without a grant this row is notAsked, not off, and canAsk is true, so it offers "Allow"
    // instead of a settings link.
    rows_[0]->setStatus(
        s.microphonePermissionGranted ? PermissionStatus::allowed : PermissionStatus::notAsked,
        true);
    // Here a missing grant counts as off, so the row stays clickable when its settings can be
    // opened, and the click probes again before opening them.
    rows_[1]->setStatus(
        s.screenCapturePermissionGranted ? PermissionStatus::allowed : PermissionStatus::off,
        false);
    rows_[2]->setStatus(PermissionStatus::unknown, false);
    // Neither status is notAsked, so the row never shows "Allow", whatever canAsk says.
    rows_[3]->setStatus(notifications_() ? PermissionStatus::allowed : PermissionStatus::off, true);
}

}  // namespace bv::recorder
