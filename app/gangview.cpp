/*
 * Builds the gang window: a grid of tiles, one per port, each driving its own TPortSession, with
 * the window itself as the report that every session calls back. The constructor reads Loader.ini,
 * collects the mapped ports whose device is present and then the present devices no mapping opens,
 * prepares the flash settings once for all of them, builds a tile per port and starts each ticked
 * one. Sessions report through the TFlashReport overrides, which find the tile by port name and
 * update its labels, counts and the log pane. Shut stops every session before it saves the ticks
 * and finishes the journal, and the destructor drops the sessions before the journal they write
 * to.
 */
#include "gangview.h"

#include "inifile.h"
#include "journalrecord.h"
#include "messages.h"
#include "portmap.h"
#include "portsession.h"
#include "quitonsignal.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

// Wide enough for a port's device and its outcome at a legible size: four
// columns fit 1280 pixels.
constexpr int kTileWidth = 300;
// Upper bound on grid columns whatever the width; Reflow also never uses more columns than there
// are tiles.
constexpr int kMostColumns = 4;

// Background and text of each outcome; every pair is well above 4.5:1.
struct TOutcomeLook {
    const char* word;
    const char* background;
    const char* text;
};

// Maps an outcome to its word and colour pair; Waiting, and any value the switch does not list,
// reaches the Waiting look after the switch.
TOutcomeLook LookOf(TTileOutcome outcome)
{
    switch (outcome) {
    case TTileOutcome::Programmed:
        return {"Programmed", "#1b5e20", "#ffffff"};
    case TTileOutcome::Failed:
        return {"Failed", "#b71c1c", "#ffffff"};
    case TTileOutcome::Interrupted:
        return {"Interrupted", "#ffe082", "#000000"};
    case TTileOutcome::NoAdapter:
        return {"No adapter", "#b71c1c", "#ffffff"};
    case TTileOutcome::Stopped:
        return {"Stopped", "#e0e0e0", "#000000"};
    case TTileOutcome::Waiting:
        break;
    }
    return {"Waiting", "#e0e0e0", "#000000"};
}

// Splits a version held in hundredths: 250 gives "2.50", and 205 gives "2.05" because the
// remainder is padded to two digits with zeros.
QString GangVersionText(std::uint16_t hundredths)
{
    return QStringLiteral("%1.%2").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

// "QR740, was 2.50, unit SN-0042", as far as each is known.
QString IdentityText(const TControllerRecord& r)
{
    // A part is added only when known, so an empty record gives an empty string, which Controller
    // checks to leave the parentheses off.
    QStringList identity;
    if (!r.TargetId.empty())
        identity << QString::fromStdString(r.TargetId);
    if (r.VersionKnown)
        identity << QStringLiteral("was %1").arg(GangVersionText(r.InstalledVersion));
    if (!r.Unit.isEmpty())
        identity << QStringLiteral("unit %1").arg(r.Unit);
    return identity.join(QStringLiteral(", "));
}

// [Gang] Devices=: paths separated by commas, which no device link holds.
std::vector<std::string> SplitDevices(const std::string& text)
{
    std::vector<std::string> paths;
    // SkipEmptyParts drops ",," segments, and the check below drops those that held only spaces: "
    // a , ,b" gives {"a", "b"}.
    for (const QString& part : QString::fromStdString(text).split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString path = part.trimmed();
        if (!path.isEmpty())
            paths.push_back(path.toStdString());
    }
    return paths;
}

// Whether a kept path names `port`: its node, one of its links, or a link of
// the technician's own that leads to it.
bool Names(const std::string& kept, const TSerialPort& port)
{
    // The exact matches on the node and the link lists are tried first; CanonicalDevice is reached
    // only when none of them matches.
    return kept == port.node || std::ranges::find(port.byIdLinks, kept) != port.byIdLinks.end() ||
           std::ranges::find(port.byPathLinks, kept) != port.byPathLinks.end() ||
           CanonicalDevice(kept) == CanonicalDevice(port.node);
}

} // namespace

// A new tile is ticked by default; the view unticks it afterwards for a device without a COM
// mapping unless a kept tick names it.
TGangTile::TGangTile(const TFlashPort& port, QWidget* parent) : QFrame(parent), Port(port)
{
    setFrameShape(QFrame::StyledPanel);
    setObjectName(port.Name);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(3);

    cbUse = new QCheckBox(port.Name, this);
    cbUse->setChecked(true);
    QFont bold = cbUse->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.2);
    cbUse->setFont(bold);
    cbUse->setToolTip(port.Name + QStringLiteral(": ticked ports take part in Start, Stop and Reset for all"));
    lDevice = new QLabel(QString::fromStdString(port.Device), this);
    lDevice->setToolTip(lDevice->text());
    lStage = new QLabel(this);
    pbProgress = new QProgressBar(this);
    // A 0..1 range at 0 shows an empty bar until Progress sets the real total.
    pbProgress->setRange(0, 1);
    pbProgress->setValue(0);
    lIdentity = new QLabel(this);
    lOutcome = new QLabel(this);
    lOutcome->setMargin(3);
    lCounts = new QLabel(this);
    // Long texts are cut, not the grid widened: the whole text is on hover.
    cbUse->setMinimumWidth(1);
    for (QLabel* label : {lDevice, lStage, lIdentity, lOutcome, lCounts})
        label->setMinimumWidth(1);
    // Selectable, so a failure reason can be copied out of the tile.
    lOutcome->setTextInteractionFlags(Qt::TextSelectableByMouse);

    // Sixteen tiles fit 1280x800 in four rows: the port's actions share the
    // row of its name, and the stage that of its progress.
    auto* top = new QHBoxLayout;
    top->addWidget(cbUse, 1);
    bStart = new QPushButton(QStringLiteral("Start"), this);
    bStop = new QPushButton(QStringLiteral("Stop"), this);
    bReset = new QPushButton(QStringLiteral("Reset"), this);
    bStart->setToolTip(QStringLiteral("Start this port (Ctrl+S)"));
    bStop->setToolTip(QStringLiteral("Stop this port (Ctrl+T)"));
    bReset->setToolTip(QStringLiteral("Back to waiting for a controller (Ctrl+R)"));
    // As narrow as their words, so that the name keeps the room.
    for (QPushButton* b : {bStart, bStop, bReset}) {
        // Each button is fixed at its text width plus 16 pixels, so it neither grows nor shrinks
        // with the tile.
        b->setFixedWidth(b->fontMetrics().horizontalAdvance(b->text()) + 16);
        top->addWidget(b);
    }
    auto* stage = new QHBoxLayout;
    stage->addWidget(lStage, 1);
    stage->addWidget(pbProgress, 1);

    layout->addLayout(top);
    layout->addWidget(lDevice);
    layout->addLayout(stage);
    layout->addWidget(lIdentity);
    layout->addWidget(lOutcome);
    layout->addWidget(lCounts);
    // Every tile starts in the Waiting look with zero counts, before any session reports.
    ShowOutcome(TTileOutcome::Waiting, {});
    ShowCounts();
}

// Stores the outcome on the tile, because StopPort and Waiting test it later, then repaints the
// label; the tooltip holds the full text when the label is cut.
void TGangTile::ShowOutcome(TTileOutcome outcome, const QString& text)
{
    Outcome = outcome;
    const TOutcomeLook look = LookOf(outcome);
    // "Programmed with parameters", "Failed: <why>".
    const QString separator = outcome == TTileOutcome::Programmed ? QStringLiteral(" ") : QStringLiteral(": ");
    // Empty text shows the word alone, such as "Stopped"; otherwise "Failed: " or "Programmed "
    // precedes the text.
    const QString full = text.isEmpty() ? QString::fromLatin1(look.word)
                                        : QString::fromLatin1(look.word) + separator + text;
    lOutcome->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; font-weight: bold; }")
                                .arg(QLatin1String(look.background), QLatin1String(look.text)));
    lOutcome->setToolTip(full);
    lOutcome->setText(full);
}

// Kept so that Controller can compare start times and Status can add the version later.
void TGangTile::ShowIdentity(const TControllerRecord& record)
{
    Identity = record;
    lIdentity->setText(IdentityText(record));
    lIdentity->setToolTip(lIdentity->text());
}

void TGangTile::ShowCounts()
{
    lCounts->setText(QStringLiteral("Programmed %1, failed %2").arg(Programmed).arg(Failed));
}

TfmGang::TfmGang(TGangEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment))
{
    setObjectName(QStringLiteral("fmGang"));
    setWindowTitle(QStringLiteral("QR740 Programmer: gang"));
    const QString folder = QDir(environment_.folder).absolutePath() + QLatin1Char('/');
    // encodeName turns the path into the local 8-bit file name, the form TIniFile is given here
    // and in KeepTicks.
    iniPath_ = QFile::encodeName(folder + QStringLiteral("Loader.ini")).toStdString();
    const TIniFile ini(iniPath_);

    // Every mapped number whose device is there now; one that is not present
    // would only fail, and the technician maps it in the single-port window.
    TFlashOptions options;
    const std::vector<TPortMapping> mappings = ReadPortMappings(ini);
    for (const TPortMapping& mapping : mappings) {
        // A mapping counts only when it is configured and resolves to a device now; its tile is
        // named by its COM number.
        if (mapping.configured && !mapping.resolved.empty())
            options.Ports.push_back(QStringLiteral("COM%1").arg(mapping.com));
    }
    std::vector<TFlashPort> ports;
    for (const QString& name : options.Ports)
        ports.push_back(ResolveFlashPort(name, ini));
    // Tiles from this index on are the unmapped devices, matched to the unmapped vector by i -
    // mapped below.
    const std::size_t mapped = ports.size();

    // Then every device present that no number opens, by its path: a hub of
    // more adapters than [Ports] has numbers. Ticked only when the technician
    // ticked it before, since nobody may have meant it for the bench.
    QString scanError;
    std::vector<TSerialPort> present;
    // A failed scan leaves present empty, so only mapped ports get tiles, and the error is logged
    // once the tiles exist.
    try {
        // A supplied device list replaces the survey of this machine.
        present = environment_.devices ? environment_.devices()
                                       : MakePortSurvey(mappings, EnumerateSerialPorts()).ports;
    } catch (const ESerialScanError& e) {
        scanError = QString::fromLocal8Bit(e.what());
    }
    keptTicks_ = SplitDevices(ini.ReadString("Gang", "Devices", ""));
    struct TUnmapped {
        std::string keptAs;
        bool ticked;
        QString description;
    };
    std::vector<TUnmapped> unmapped;
    for (const TSerialPort& device : present) {
        // A device any mapping opens already has its COM tile, so it is skipped rather than given
        // a second one.
        const bool opened = std::ranges::any_of(mappings, [&](const TPortMapping& m) { return MapsTo(m, device); });
        if (opened)
            continue;
        // The node path becomes the port name, which is what TileOf later matches reports against.
        ports.push_back(ResolveFlashPort(QFile::decodeName(QByteArray::fromStdString(device.node)), ini));
        options.Ports.push_back(ports.back().Name);
        const bool ticked =
            std::ranges::any_of(keptTicks_, [&](const std::string& kept) { return Names(kept, device); });
        // MappingPathFor chooses, among all present devices, the path the tile's KeptAs stores.
        unmapped.push_back({MappingPathFor(device, present), ticked,
                            QStringLiteral("No COM number opens it: ") + QString::fromStdString(DescribePort(device))});
        // A tick kept for a device that is here now is written anew from the tile.
        std::erase_if(keptTicks_, [&](const std::string& kept) { return Names(kept, device); });
    }
    // Settings are prepared once for all ports; when they cannot be, setUpError_ is kept and
    // StartPort shows it on each tile instead of starting. With no ports, settings_ stays default.
    if (!ports.empty()) {
        TFlashSetup setup = PrepareFlash(options, folder, folder);
        if (setup.Status == TFlashSetup::Ready)
            settings_ = std::move(setup.Settings);
        else
            setUpError_ = setup.Error;
    }
    // The digest the sessions share starts as that of the prepared image.
    imageHeard_ = settings_.ImageSha256;

    // Controls first: tiles are parented to tileArea_, and Log writes into mLog.
    CreateControls();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        auto* tile = new TGangTile(ports[i], tileArea_);
        if (i >= mapped) {
            const TUnmapped& device = unmapped[i - mapped];
            tile->KeptAs = device.keptAs;
            // Set before the toggled connection below is made, so it starts nothing.
            tile->cbUse->setChecked(device.ticked);
            // The device's own name is the part that tells adapters apart;
            // the whole path is the line below.
            tile->cbUse->setText(QFileInfo(ports[i].Name).fileName());
            tile->lDevice->setToolTip(ports[i].Name + QLatin1Char('\n') + device.description);
        }
        tiles_.push_back(tile);
        // Each lambda holds the tile pointer; the tiles are children of tileArea_ and live as long
        // as the view.
        connect(tile->bStart, &QPushButton::clicked, this, [this, tile] { StartPort(*tile); });
        connect(tile->bStop, &QPushButton::clicked, this, [this, tile] { StopPort(*tile); });
        connect(tile->bReset, &QPushButton::clicked, this, [this, tile] { ResetPort(*tile); });
        // Ticking starts the port at once and unticking stops it, so the tick box is also a switch
        // for that port.
        connect(tile->cbUse, &QCheckBox::toggled, this, [this, tile](bool on) {
            if (on)
                StartPort(*tile);
            else
                StopPort(*tile);
        });
    }
    // columns_ is still 0, so this first Reflow always places the tiles.
    Reflow();
    if (ports.empty())
        Log({}, QStringLiteral("No port to program: map a COM number to a present adapter in [Ports]"));
    else if (std::ranges::none_of(tiles_, [](const TGangTile* tile) { return tile->cbUse->isChecked(); }))
        Log({}, QStringLiteral("No port ticked: tick the devices to program, or map a COM number to one in [Ports]"));
    if (!scanError.isEmpty())
        Log({}, QStringLiteral("Only the mapped ports are shown: ") + scanError);
    if (!setUpError_.isEmpty())
        Log({}, setUpError_);

    // A journal that cannot be opened stops nothing: Journal stays null, the tiles still program,
    // and sessions get a null journal.
    try {
        Journal = std::make_unique<TSessionJournal>(ResolveJournalPlace(folder, ini));
        // The callbacks are set before CountToday, so its result reaches today_ through OnCounted.
        Journal->OnWriteFailed = [this](const QString& text) {
            journalError_ = text;
            Log({}, JournalWriteText(text, Journal->File()));
            ShowForwarding();
        };
        Journal->OnNotice = [this](const QString& text) { JournalNotice(text); };
        Journal->OnWriteRecovered = [this] {
            journalError_.clear();
            Log({}, QStringLiteral("The journal takes records again"));
            ShowForwarding();
        };
        Journal->OnForwardingChanged = [this](const TJournalForwarderStatus&) { ShowForwarding(); };
        Journal->OnCounted = [this](const TJournalSummary& today) {
            today_ = today;
            ShowToday();
        };
        Journal->CountToday();
        // Starts the next day's counts at midnight, and keeps the records
        // waiting for the server true without a call for each.
        look_ = new QTimer(this);
        connect(look_, &QTimer::timeout, this, [this] {
            ShowForwarding();
            // The timer fires every second; every 60th tick, about once a minute, today's counts
            // are taken again, so they roll over after midnight.
            if (++looks_ % 60 == 0)
                Journal->CountToday();
        });
        look_->start(1000);
    } catch (const TJournalError& e) {
        journalError_ = QString::fromStdString(e.what());
        Log({}, QStringLiteral("No record is kept: ") + journalError_);
    }
    // Also runs when the journal failed, showing "Today: no journal" and, in the forwarding label,
    // the error.
    ShowToday();
    ShowForwarding();

    // As the single-port window opens its port at start: nothing needs
    // pressing before the first controller.
    for (TGangTile* tile : tiles_) {
        if (tile->cbUse->isChecked())
            StartPort(*tile);
    }
}

// Shut runs once, so a window already closed does not stop its sessions again here.
TfmGang::~TfmGang()
{
    Shut();
    // The sessions report to this view and write to the journal: both must
    // still be there when the sessions go.
    for (TGangTile* tile : tiles_)
        tile->Session.reset();
    Journal.reset();
}

// Lays out the header of today's counts and forwarding, the buttons for all ports, a scroll area
// holding the tile grid and the log pane, then binds the shortcuts.
void TfmGang::CreateControls()
{
    auto* layout = new QVBoxLayout(this);
    auto* header = new QHBoxLayout;
    lToday = new QLabel(this);
    lToday->setObjectName(QStringLiteral("lToday"));
    QFont large = lToday->font();
    large.setPointSizeF(large.pointSizeF() * 1.3);
    large.setBold(true);
    lToday->setFont(large);
    lForwarding = new QLabel(this);
    lForwarding->setObjectName(QStringLiteral("lForwarding"));
    lForwarding->setMinimumWidth(1);
    header->addWidget(lToday);
    header->addStretch();
    header->addWidget(lForwarding, 1, Qt::AlignRight);
    layout->addLayout(header);

    auto* actions = new QHBoxLayout;
    bStartAll = new QPushButton(QStringLiteral("Start all (Ctrl+Shift+S)"), this);
    bStopAll = new QPushButton(QStringLiteral("Stop all (Ctrl+Shift+T)"), this);
    bResetAll = new QPushButton(QStringLiteral("Reset all (Ctrl+Shift+R)"), this);
    bSingle = new QPushButton(QStringLiteral("Single port (Ctrl+G)"), this);
    for (QPushButton* b : {bStartAll, bStopAll, bResetAll})
        actions->addWidget(b);
    actions->addStretch();
    actions->addWidget(bSingle);
    layout->addLayout(actions);
    connect(bStartAll, &QPushButton::clicked, this, &TfmGang::StartAll);
    connect(bStopAll, &QPushButton::clicked, this, &TfmGang::StopAll);
    connect(bResetAll, &QPushButton::clicked, this, &TfmGang::ResetAll);
    // Without an openSingle hook the button is disabled, and Ctrl+G with it.
    bSingle->setEnabled(bool(environment_.openSingle));
    connect(bSingle, &QPushButton::clicked, this, [this] {
        if (environment_.openSingle)
            environment_.openSingle();
    });

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    // The tiles take the width there is; only more rows than fit scroll.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setFrameShape(QFrame::NoFrame);
    tileArea_ = new QWidget(scroll);
    grid_ = new QGridLayout(tileArea_);
    grid_->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(tileArea_);
    layout->addWidget(scroll, 1);

    mLog = new QPlainTextEdit(this);
    mLog->setObjectName(QStringLiteral("mLog"));
    mLog->setReadOnly(true);
    // The journal keeps every record; the pane is for looking back over the
    // last hours, and must not grow the window over a long shift.
    mLog->setMaximumBlockCount(1000);
    // Six lines of text plus 12 pixels, fixed, so the tile grid gets the rest of the height.
    mLog->setFixedHeight(mLog->fontMetrics().lineSpacing() * 6 + 12);
    mLog->setTabChangesFocus(true);
    layout->addWidget(mLog);

    // Each shortcut is a child of the view, so it works anywhere in the window and goes with it.
    const auto key = [this](const QKeySequence& sequence, auto action) {
        auto* shortcut = new QShortcut(sequence, this);
        connect(shortcut, &QShortcut::activated, this, action);
    };
    key(QKeySequence(QStringLiteral("Ctrl+Shift+S")), [this] { StartAll(); });
    key(QKeySequence(QStringLiteral("Ctrl+Shift+T")), [this] { StopAll(); });
    key(QKeySequence(QStringLiteral("Ctrl+Shift+R")), [this] { ResetAll(); });
    // Goes through the button, and QAbstractButton::click does nothing on a disabled button.
    key(QKeySequence(QStringLiteral("Ctrl+G")), [this] { bSingle->click(); });
    // The port's own actions act on the tile that holds the keyboard focus;
    // Tab goes from tile to tile.
    const auto focused = [this]() -> TGangTile* {
        // Walks up from the focused widget, so focus on a tile's button or tick box still finds
        // the tile; focus outside every tile gives null and the shortcut does nothing.
        for (QWidget* w = focusWidget(); w; w = w->parentWidget()) {
            if (auto* tile = dynamic_cast<TGangTile*>(w))
                return tile;
        }
        return nullptr;
    };
    key(QKeySequence(QStringLiteral("Ctrl+S")), [this, focused] {
        if (TGangTile* tile = focused())
            StartPort(*tile);
    });
    key(QKeySequence(QStringLiteral("Ctrl+T")), [this, focused] {
        if (TGangTile* tile = focused())
            StopPort(*tile);
    });
    key(QKeySequence(QStringLiteral("Ctrl+R")), [this, focused] {
        if (TGangTile* tile = focused())
            ResetPort(*tile);
    });
    resize(1280, 800);
}

void TfmGang::Reflow()
{
    // Width over tile width, at least 1, at most 4 and at most the tile count: 1000 pixels with 16
    // tiles gives 3 columns; 1280 with 2 tiles gives 2.
    const int columns = std::clamp(width() / kTileWidth, 1, std::min(kMostColumns, std::max(1, int(tiles_.size()))));
    // The grid is rebuilt only when the column count changes, not on every resize.
    if (columns == columns_)
        return;
    columns_ = columns;
    for (TGangTile* tile : tiles_)
        grid_->removeWidget(tile);
    for (std::size_t i = 0; i < tiles_.size(); ++i)
        grid_->addWidget(tiles_[i], int(i) / columns, int(i) % columns, Qt::AlignTop);
    // Unused columns lose their stretch, so the used ones share the width evenly.
    for (int c = 0; c < kMostColumns; ++c)
        grid_->setColumnStretch(c, c < columns ? 1 : 0);
    // The row after the last tile takes the slack, keeping tiles at the top: 10 tiles in 4 columns
    // fill rows 0 to 2, and row 3 stretches.
    grid_->setRowStretch(int(tiles_.size() + columns - 1) / columns, 1);
}

void TfmGang::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    Reflow();
}

void TfmGang::closeEvent(QCloseEvent* event)
{
    Shut();
    event->accept();
}

void TfmGang::Shut()
{
    // closing_ makes Shut run once between closeEvent and the destructor; it also makes StartPort
    // refuse, and Error leave the tiles alone while ports wind down.
    if (closing_)
        return;
    closing_ = true;
    // Closed by the technician, or by a signal the program was sent.
    const QString why = SessionEndText(environment_.quit);
    // Each stop records a controller under way with the quit reason instead of the technician's.
    for (TGangTile* tile : tiles_)
        StopPort(*tile, why);
    // Written once every port has let go: no port waits for the disk.
    KeepTicks();
    if (!Journal)
        return;
    // Every record goes to disk before the program ends, or the technician
    // hears which did not.
    const std::vector<TJournalRecord> lost = Journal->Finish();
    if (lost.empty())
        return;
    // The count of lost records, the journal path and the cause, followed by the side file's text.
    const QString text = QStringLiteral("%1 record(s) could not be written to the journal %2: %3")
                             .arg(lost.size())
                             .arg(QString::fromStdString(Journal->File().string()),
                                  journalError_.isEmpty() ? QStringLiteral("not taken in time") : journalError_) +
                         QLatin1Char('.') + SideFileText(Journal->SideFile());
    // Written to standard error as well as shown in the box.
    std::fprintf(stderr, "qr740-programmer: %s\n", text.toLocal8Bit().constData());
    ShowErrorBox(this, text);
}

void TfmGang::StartPort(TGangTile& tile)
{
    // Refuses while closing, shows the setup error instead of starting, and does nothing while the
    // tile's session still runs, so Start on a running port has no effect.
    if (closing_)
        return;
    if (!setUpError_.isEmpty()) {
        tile.ShowOutcome(TTileOutcome::Failed, setUpError_);
        return;
    }
    if (tile.Session && !tile.Session->Finished())
        return;
    // A finished session is dropped before its replacement is made.
    Release(tile);
    // The view itself is the session's report, so the overrides below receive its events; the
    // journal pointer is null when no journal could be opened.
    auto session = std::make_unique<TPortSession>(tile.Port, settings_, 0, std::nullopt,
                                                  static_cast<TFlashReport&>(*this), Journal.get());
    session->ShareImageDigest(imageHeard_);
    session->SetFrontEnd(kFrontEndWindow);
    session->SetTiming(environment_.timing);
    TGangTile* at = &tile;
    // Captures the tile, not the session, and only resets its stage and bar.
    session->OnFinished = [at] {
        at->lStage->setText(QStringLiteral("Stopped"));
        at->pbProgress->setValue(0);
    };
    try {
        // When the port will not open, no session is kept: the tile shows No adapter, and a later
        // Start tries again.
        session->Start();
    } catch (const EVaCommError& e) {
        const QString text = PortOpenText(tile.Port, QString::fromLocal8Bit(e.what()));
        tile.lStage->setText(QStringLiteral("Not open"));
        tile.ShowOutcome(TTileOutcome::NoAdapter, text);
        Log(tile.Port.Name, text);
        return;
    }
    // Only a session that started is stored.
    tile.Session = std::move(session);
}

void TfmGang::StopPort(TGangTile& tile)
{
    StopPort(tile, TechnicianStopText());
}

void TfmGang::StopPort(TGangTile& tile, const QString& why)
{
    // A tile with no running session is left untouched.
    if (!tile.Session || tile.Session->Finished())
        return;
    tile.Session->Stop(why);
    // Only a Waiting outcome turns Stopped, so a Programmed or Failed result stays visible after a
    // stop.
    if (tile.Outcome == TTileOutcome::Waiting)
        tile.ShowOutcome(TTileOutcome::Stopped, {});
    // Drops the session only if Stop has finished it.
    Release(tile);
}

void TfmGang::ResetPort(TGangTile& tile)
{
    // StopPort releases the finished session, so StartPort finds none running and builds a fresh
    // one.
    StopPort(tile);
    StartPort(tile);
}

void TfmGang::StartAll()
{
    for (TGangTile* tile : tiles_) {
        // Unticked ports are left as they are by all three actions for every port.
        if (tile->cbUse->isChecked())
            StartPort(*tile);
    }
}

void TfmGang::StopAll()
{
    for (TGangTile* tile : tiles_) {
        if (tile->cbUse->isChecked())
            StopPort(*tile);
    }
}

void TfmGang::ResetAll()
{
    for (TGangTile* tile : tiles_) {
        if (tile->cbUse->isChecked())
            ResetPort(*tile);
    }
}

void TfmGang::Release(TGangTile& tile)
{
    // Only ever called from the view's own handlers, never from within the
    // session: it is not on the stack when it goes. A long shift of Stops and
    // Resets leaves nothing behind.
    if (tile.Session && tile.Session->Finished())
        tile.Session.reset();
}

void TfmGang::KeepTicks()
{
    // Ticks of devices not present now come first, then the KeptAs of each ticked unmapped tile; a
    // COM tile has an empty KeptAs and is never written. Two kept paths a and b give "a,b".
    std::vector<std::string> ticks = keptTicks_;
    for (const TGangTile* tile : tiles_) {
        if (!tile->KeptAs.empty() && tile->cbUse->isChecked())
            ticks.push_back(tile->KeptAs);
    }
    std::string text;
    for (const std::string& path : ticks)
        text += (text.empty() ? "" : ",") + path;
    // Written only when it changes, and never into a Loader.ini that is not
    // there: the single-port window makes the first one.
    try {
        if (!QFile::exists(QFile::decodeName(QByteArray::fromStdString(iniPath_))))
            return;
        TIniFile ini(iniPath_);
        if (ini.ReadString("Gang", "Devices", "") != text)
            ini.WriteString("Gang", "Devices", text);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "qr740-programmer: the ports ticked are not remembered: %s\n", error.what());
    }
}

TGangTile* TfmGang::TileOf(const TFlashPort& port) const
{
    // Linear search by port name; a report for a port without a tile gets null, and every handler
    // then ignores it.
    for (TGangTile* tile : tiles_) {
        if (tile->Port.Name == port.Name)
            return tile;
    }
    return nullptr;
}

void TfmGang::JournalNotice(const QString& text)
{
    Log({}, text);
}

void TfmGang::Log(const QString& port, const QString& text)
{
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    // A line reads the stamp, then the port and a colon when one is given, then the text.
    mLog->appendPlainText(port.isEmpty() ? stamp + QLatin1Char(' ') + text
                                         : stamp + QLatin1Char(' ') + port + QStringLiteral(": ") + text);
}

void TfmGang::ShowToday()
{
    // today_ stays empty until the journal's first count arrives.
    if (!today_) {
        lToday->setText(Journal ? QStringLiteral("Today: counting") : QStringLiteral("Today: no journal"));
        return;
    }
    QString text = TodayText(*today_);
    // Of the units seen today, those programmed at their first attempt.
    if (today_->Units > 0)
        text += QStringLiteral(", first-pass yield %1%")
                    .arg(100.0 * today_->FirstPassUnits / today_->Units, 0, 'f', 1);
    lToday->setText(text);
}

void TfmGang::ShowForwarding()
{
    QString text;
    // Precedence: no journal, then a write error, then the forwarding status, then the journal
    // path alone.
    if (!Journal) {
        text = QStringLiteral("No journal: ") + journalError_;
    } else if (!journalError_.isEmpty()) {
        text = JournalWriteText(journalError_, Journal->File());
    } else if (const auto status = Journal->ForwardingStatus()) {
        text = ForwardingText(*status);
    } else {
        text = QStringLiteral("Journal: ") + QString::fromStdString(Journal->File().string()) +
               QStringLiteral(" (not forwarded)");
    }
    lForwarding->setToolTip(text);
    lForwarding->setText(text);
}

void TfmGang::Waiting(const TFlashPort& port)
{
    TGangTile* tile = TileOf(port);
    if (!tile)
        return;
    tile->lStage->setText(QStringLiteral("Waiting for Target"));
    tile->pbProgress->setRange(0, 1);
    tile->pbProgress->setValue(0);
    // The bar is reset for the next controller; Stopped or No adapter goes back to Waiting, while
    // Programmed or Failed stays until the next result.
    if (tile->Outcome == TTileOutcome::Stopped || tile->Outcome == TTileOutcome::NoAdapter)
        tile->ShowOutcome(TTileOutcome::Waiting, {});
}

void TfmGang::Status(const TFlashPort& port, TSessionStatus status, const QString& text)
{
    TGangTile* tile = TileOf(port);
    if (!tile)
        return;
    tile->lStage->setText(text);
    tile->lStage->setToolTip(text);
    // The version reply has come by the time the flash is written.
    if (status == TSessionStatus::ProgrammingFlash && tile->Session && !tile->Identity.VersionKnown) {
        // A copy, so only the version is added to the identity already shown.
        TControllerRecord known = tile->Identity;
        known.VersionKnown = true;
        known.InstalledVersion = tile->Session->Session().CurrentVersion();
        tile->ShowIdentity(known);
    }
}

void TfmGang::Identified(const TFlashPort& port, const TControllerRecord& record)
{
    if (TGangTile* tile = TileOf(port))
        tile->ShowIdentity(record);
}

void TfmGang::WaitingForUnit(const TFlashPort& port)
{
    if (TGangTile* tile = TileOf(port))
        tile->lStage->setText(QStringLiteral("Waiting for the unit's label"));
}

void TfmGang::Progress(const TFlashPort& port, const TFlashProgress& progress)
{
    TGangTile* tile = TileOf(port);
    // A zero total is ignored rather than given an empty range; the total is capped at INT_MAX for
    // the bar, and the value never passes the total.
    if (!tile || progress.Total == 0)
        return;
    tile->pbProgress->setRange(0, int(std::min<std::uint64_t>(progress.Total, INT_MAX)));
    tile->pbProgress->setValue(int(std::min(progress.Examined, progress.Total)));
}

void TfmGang::Error(const TFlashPort& port, const QString& text)
{
    Log(port.Name, text);
    TGangTile* tile = TileOf(port);
    // Logged even while closing, but the tiles are left as they are then.
    if (tile && !closing_)
        tile->ShowOutcome(TTileOutcome::Failed, text);
}

void TfmGang::Controller(const TFlashPort& port, const TFlashController& controller)
{
    TGangTile* tile = TileOf(port);
    if (!tile)
        return;
    const TControllerRecord& r = controller.Record;
    // The record comes once the journal has it, when the port may have a
    // newer controller on its line: that one's identity stays shown.
    if (r.Started >= tile->Identity.Started)
        tile->ShowIdentity(r);
    const QString identity = IdentityText(r);

    QString words;
    // Interrupted adds to the failed count while keeping its own look.
    switch (r.Outcome) {
    case TOutcome::Programmed:
    case TOutcome::ProgrammedWithParameters:
        ++tile->Programmed;
        // Plain Programmed shows the word alone; with parameters it reads "Programmed with
        // parameters".
        words = r.Outcome == TOutcome::Programmed ? QString() : QStringLiteral("with parameters");
        tile->ShowOutcome(TTileOutcome::Programmed, words);
        break;
    case TOutcome::Interrupted:
        ++tile->Failed;
        tile->ShowOutcome(TTileOutcome::Interrupted, r.Message);
        break;
    case TOutcome::Failed:
        ++tile->Failed;
        tile->ShowOutcome(TTileOutcome::Failed, r.Message);
        break;
    }
    tile->ShowCounts();
    // The log line repeats the label just shown, plus the identity in parentheses when any part of
    // it is known.
    QString line = tile->lOutcome->text();
    if (!identity.isEmpty())
        line += QStringLiteral(" (") + identity + QLatin1Char(')');
    if (controller.Recorded == false)
        line += QStringLiteral("; its record could not be written to the journal");
    Log(port.Name, line);
    // Counted again after each result, so today's figures move without waiting for the timer.
    if (Journal && !closing_)
        Journal->CountToday();
}

void TfmGang::ImageChanged(const TFlashPort& port, const QString& before, const QString& now)
{
    Log(port.Name, ImageChangedText(before, now));
}

// Wait time-outs and the end-of-run summary are not shown in this view.
void TfmGang::WaitExpired(const TFlashPort&, double) {}
void TfmGang::Done(const std::vector<TFlashPortSummary>&, int) {}

void TfmGang::JournalWrite(const QString& error, const std::filesystem::path& journal)
{
    Log({}, JournalWriteText(error, journal));
}

void TfmGang::Forwarding(const TForwardingState&, bool)
{
    // Any forwarding change only repaints the header label, which reads the journal's current
    // status itself.
    ShowForwarding();
}
