#include "sessionjournal.h"

#include "inifile.h"
#include "portmap.h"
#include "serverseries.h"
#include "sessiontexts.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QStringList>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

namespace {

std::string Utf8(const QString& text)
{
    return text.toStdString();
}

std::filesystem::path PathOf(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

} // namespace

TJournalPlace ResolveJournalPlace(const QString& programFolder, const TIniFile& ini, const QString& fileOption,
                                  const QString& serverOption)
{
    const QDir folder(programFolder);
    TJournalPlace place;
    QString file = fileOption;
    if (file.isEmpty())
        file = QFile::decodeName(QByteArray::fromStdString(ini.ReadString("Journal", "File", "")));
    // A name from Loader.ini is taken from the program's folder, as the
    // loaders' names are; the command line's from the working folder, as its
    // other files are (the caller makes it absolute).
    place.File = PathOf(file.isEmpty() ? folder.filePath(QStringLiteral("journal.sqlite")) : folder.filePath(file));
    place.Server = serverOption.isEmpty() ? ini.ReadString("Journal", "Server", "") : serverOption.toStdString();
    return place;
}

TJournalRecord JournalRecordOf(const TControllerRecord& r, const TJournalContext& context)
{
    TJournalRecord j;
    j.Id = NewJournalId();
    j.Started = JournalTime(r.Started);
    j.Ended = JournalTime(r.Ended);
    j.Host = LocalHostName();
    j.ProgramVersion = QR740_VERSION;
    j.FrontEnd = std::string(context.FrontEnd);
    j.ComNumber = context.ComNumber;
    j.DevicePath = context.DevicePath;
    j.AdapterSerial = context.AdapterSerial;
    j.Identification = Utf8(QString::fromLatin1(r.TargetId.data(), qsizetype(r.TargetId.size())));
    j.Unit = Utf8(r.Unit);
    j.LoaderFile = Utf8(r.LoaderFile);
    j.LoaderSha256 = Utf8(r.LoaderSha256);
    j.LoaderVersion = Utf8(r.LoaderVersion);
    j.VersionBefore = r.VersionKnown ? Utf8(VersionText(r.InstalledVersion)) : std::string();
    j.VersionToInstall = Utf8(context.NewVersion);
    j.ImagePath = Utf8(r.ImagePath);
    j.ImageSize = std::int64_t(r.ImageSize);
    j.ImageSha256 = Utf8(r.ImageSha256);
    j.FlashSha256 = Utf8(r.FlashSha256);
    j.FlashStart = r.Geometry.FlashStart;
    j.FlashEnd = r.Geometry.FlashEnd;
    j.BlockSize = r.Geometry.BlockSize;
    j.BlocksExamined = std::int64_t(r.BlocksExamined);
    j.BlocksSent = std::int64_t(r.BlocksSent);
    j.BlocksSkipped = std::int64_t(r.BlocksSkipped());
    j.BlocksToSend = std::int64_t(r.BlocksToSend);
    j.Reached = ReachedName(r.Reached);
    j.UnitLine = UnitLineName(r.UnitLine);
    j.ParameterFile = Utf8(r.ParameterPath);
    j.ParameterSha256 = Utf8(r.ParameterSha256);
    j.ParameterLinesSent = r.ParameterLines;
    j.ParameterLinesRefused = r.ParameterLinesRefused;
    j.Outcome = OutcomeName(r.Outcome);
    j.FailureKind = FailureName(r.Failure);
    j.Message = Utf8(r.Message);
    j.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(r.Ended - r.Started).count();
    return j;
}

// What the front end's thread and the writer's thread share. Held by both, so
// that a writer left running by Finish (a sync that never returns) outlives
// the journal object safely.
struct TJournalWriterShared {
    // A change of a record waiting to be written.
    struct TItem {
        std::uint64_t Number = 0;
        TJournalRecord Record;
        bool UnderWay = false; // begun or brought up to date, not finished
        bool Begun = false;    // the journal has its record under way
        bool InFlight = false; // being written now: it may not change meanwhile
        bool InSideFile = false;
        bool SideFileTried = false; // and failed: not tried again before the journal is
        // Not a change of the record: the number held for its unit is taken
        // from the series, in order with the record's changes.
        struct TTake {
            TUnitSeries Series;
            bool Given = false; // the unit's at once: no line is to carry it
        };
        std::optional<TTake> Take;
    };
    // A number to hold for the unit of the record Id; answered by Number.
    struct THold {
        std::uint64_t Number = 0;
        std::string Id;
        TUnitSeries Series;
    };
    // What the server said when asked for a block of a series.
    struct TBlock {
        TUnitSeries Series;
        std::int64_t First = 0;
        std::int64_t Last = 0;
        std::string Error; // empty when it gave one
    };

    std::unique_ptr<TJournal> Journal; // the writer's thread's only, once started
    // Made with the journal; written by the writer's thread alone while it
    // runs, and by Finish once it has ended.
    std::unique_ptr<TJournalSideFile> SideFile;
    TSessionJournalTiming Timing;

    std::mutex Mutex; // guards what follows
    std::condition_variable Changed;
    std::deque<TItem> Queue; // in the order of writing
    // Records the journal refused outright: they are in the side file, and
    // are never tried again by this program.
    std::vector<TItem> Refused;
    // The ids whose record under way the journal holds.
    std::set<std::string> Begun;
    std::deque<THold> Holds;   // to be answered, in any order
    std::deque<TBlock> Blocks; // the server's answers, for the writer to record
    bool Fetching = false;     // a block is being asked for
    // The server that keeps the series; empty: the journal does.
    std::string Server;
    bool CountWanted = false;
    bool Stopping = false;
    bool Stopped = false; // the thread has ended
    // When the write under way began.
    std::chrono::steady_clock::time_point WriteStarted;
    // The side file holds records that may not be in the journal.
    bool SideFileHolds = false;

    // Whom the thread tells; none once the journal object has gone. Guarded
    // by a mutex of its own, since the writer tells both with Mutex held and
    // without it.
    std::mutex OwnerMutex;
    TSessionJournal* Owner = nullptr;

    // Runs `told` with the owner, on its thread; nothing once the owner has
    // gone. The owner is the call's context: a call still queued when it goes
    // is dropped with it.
    template <typename Told>
    void Tell(Told&& told)
    {
        std::lock_guard lock(OwnerMutex);
        if (Owner)
            QMetaObject::invokeMethod(
                Owner, [owner = Owner, told = std::forward<Told>(told)] { told(*owner); }, Qt::QueuedConnection);
    }
    // What the owner hears; each runs on its thread.
    void TellDurable(std::uint64_t number, const std::string& error)
    {
        Tell([number, text = QString::fromStdString(error)](TSessionJournal& owner) { owner.Durable(number, text); });
    }
    void TellWritten(std::uint64_t number)
    {
        Tell([number](TSessionJournal& owner) {
            owner.Written(number);
            owner.RecordAppended();
        });
    }
    void TellUnit(std::uint64_t number, const std::string& unit, const std::string& why)
    {
        Tell([number, unit = QString::fromStdString(unit), why = QString::fromStdString(why)](
                 TSessionJournal& owner) { owner.UnitAnswered(number, unit, why); });
    }
    // A failure, or the recovery when `error` is empty.
    void TellWriteFailed(const std::string& error)
    {
        Tell([text = QString::fromStdString(error)](TSessionJournal& owner) {
            if (text.isEmpty() && owner.OnWriteRecovered)
                owner.OnWriteRecovered();
            else if (!text.isEmpty() && owner.OnWriteFailed)
                owner.OnWriteFailed(text);
        });
    }
    void TellNotice(const QString& text)
    {
        Tell([text](TSessionJournal& owner) {
            if (owner.OnNotice)
                owner.OnNotice(text);
            owner.RecordAppended();
        });
    }
    void TellCounted(const TJournalSummary& today)
    {
        Tell([today](TSessionJournal& owner) {
            if (owner.OnCounted)
                owner.OnCounted(today);
        });
    }
};

namespace {

// The adapters' serial numbers, looked up once per device node: asking the
// system lists every serial device, which for a gang of 64 ports, a record
// each, cost more than all the ports' conversations together. A node made
// anew (another adapter plugged in under the same name) is looked up anew.
class TAdapterSerials {
public:
    std::string Of(const std::string& devicePath)
    {
        struct stat node {};
        if (::stat(devicePath.c_str(), &node) != 0)
            return {};
        const TNode key{node.st_rdev, node.st_ino, node.st_ctim.tv_sec, node.st_ctim.tv_nsec};
        const auto known = known_.find(devicePath);
        if (known != known_.end() && known->second.first == key)
            return known->second.second;
        std::string serial = AdapterSerialOf(devicePath);
        known_[devicePath] = {key, serial};
        return serial;
    }

private:
    using TNode = std::tuple<dev_t, ino_t, time_t, long>;
    std::map<std::string, std::pair<TNode, std::string>> known_;
};

using TClock = std::chrono::steady_clock;
using TItem = TJournalWriterShared::TItem;

// The writer's thread. Records go to the journal in the order they came, so
// that the records of one port keep their order; a write the journal does not
// take holds those behind it too, since the cause is the file's (its lock, its
// disk), not the record's. Meanwhile every record is put in the side file, so
// that none waits in memory only.
class TRecordWriter {
public:
    explicit TRecordWriter(std::shared_ptr<TJournalWriterShared> shared) : shared_(std::move(shared)) {}

    void Run()
    {
        TakeInOthers();
        std::unique_lock lock(shared_->Mutex);
        Serve(lock);
        shared_->Stopped = true;
        shared_->Changed.notify_all();
    }

private:
    TJournalWriterShared& S() { return *shared_; }

    // What programs that have ended left: their side files, then their records
    // under way. Done again after every record written, by the journal itself.
    void TakeInOthers()
    {
        QStringList said;
        try {
            for (const TSideFileTaken& taken : TakeInSideFiles(*S().Journal)) {
                QString text = QStringLiteral("took in %1 record(s) another program had kept in %2")
                                   .arg(taken.Records)
                                   .arg(QString::fromStdString(taken.File.string()));
                if (taken.Interrupted > 0)
                    text += QStringLiteral(", %1 of them left under way and now interrupted").arg(taken.Interrupted);
                if (!taken.Removed)
                    text += QStringLiteral("; the file stays, since the journal refused some");
                said << text;
            }
            for (const TAbandonedProgram& closed : S().Journal->CloseAbandonedPrograms())
                said << QStringLiteral("closed %1 record(s) left under way by %2 as interrupted")
                            .arg(closed.Records)
                            .arg(QString::fromStdString(closed.Description()));
        } catch (const TJournalError&) {
            // Tried again by the next program; its own records are what matter now.
        }
        if (!said.isEmpty())
            S().TellNotice(QStringLiteral("Journal: ") + said.join(QStringLiteral("; ")));
    }

    void Serve(std::unique_lock<std::mutex>& lock)
    {
        const auto anyToKeep = [this] {
            return std::any_of(S().Queue.begin(), S().Queue.end(), [](const TItem& item) {
                return !item.Take && !item.InSideFile && !item.SideFileTried;
            });
        };
        const auto unitsToServe = [this] { return !S().Holds.empty() || !S().Blocks.empty(); };
        for (;;) {
            if (!Failing())
                S().Changed.wait(lock, [&] {
                    return S().Stopping || !S().Queue.empty() || S().CountWanted || unitsToServe();
                });
            else
                S().Changed.wait_until(lock, retryAt_, [&] {
                    return S().Stopping || S().CountWanted || anyToKeep() || unitsToServe();
                });
            if (S().Stopping)
                return;
            if (unitsToServe()) {
                ServeUnits(lock);
                continue;
            }
            // Counted once the records before the request are written, so that
            // the count holds them; while writing fails, at once.
            if (S().CountWanted && (S().Queue.empty() || Failing())) {
                S().CountWanted = false;
                lock.unlock();
                Count();
                lock.lock();
                continue;
            }
            if (Failing() && TClock::now() < retryAt_) {
                KeepInSideFile(lock);
                continue;
            }
            if (!S().Queue.empty())
                WriteFront(lock);
        }
    }

    bool Failing() const { return retryAt_ != TClock::time_point::min(); }

    void Count()
    {
        try {
            TJournalFilter today;
            today.Since = StartOfLocalDay(std::chrono::system_clock::now());
            S().TellCounted(SummarizeJournal(S().Journal->Records(today)));
        } catch (const TJournalError&) {
            // The counts on screen stay as they were; the next record asks again.
        }
    }

    // Every change waiting is appended to the side file, oldest first.
    void KeepInSideFile(std::unique_lock<std::mutex>& lock)
    {
        for (;;) {
            const auto next = std::find_if(S().Queue.begin(), S().Queue.end(), [](const TItem& item) {
                return !item.Take && !item.InSideFile && !item.SideFileTried && !item.InFlight;
            });
            if (next == S().Queue.end())
                return;
            // Not moved by a new change of its record while it is written.
            next->InFlight = true;
            const std::uint64_t number = next->Number;
            const TJournalRecord record = next->Record;
            lock.unlock();
            const std::string error = ToSideFile(record);
            lock.lock();
            TItem& item = Find(number);
            item.InFlight = false;
            if (error.empty())
                item.InSideFile = S().SideFileHolds = true;
            else
                item.SideFileTried = true;
            S().TellDurable(number, error.empty() ? std::string() : lastError_ + "; " + error);
        }
    }

    std::string ToSideFile(const TJournalRecord& record)
    {
        try {
            S().SideFile->Append(record);
            return {};
        } catch (const TJournalError& e) {
            return e.what();
        }
    }

    TItem& Find(std::uint64_t number)
    {
        return *std::find_if(S().Queue.begin(), S().Queue.end(),
                             [&](const TItem& item) { return item.Number == number; });
    }

    void WriteFront(std::unique_lock<std::mutex>& lock)
    {
        if (S().Queue.front().Take) {
            TakeFront(lock);
            return;
        }
        TItem& front = S().Queue.front();
        front.InFlight = true;
        TItem item = front;
        const bool begun = S().Begun.contains(item.Record.Id);
        S().WriteStarted = TClock::now();
        lock.unlock();
        if (item.Record.AdapterSerial.empty() && !item.Record.DevicePath.empty())
            item.Record.AdapterSerial = adapterSerials_.Of(item.Record.DevicePath);
        std::string error;
        std::optional<TJournalError::TKind> kind;
        try {
            if (item.UnderWay && begun)
                S().Journal->Update(item.Record);
            else if (item.UnderWay)
                S().Journal->Begin(item.Record);
            else
                S().Journal->Append(item.Record);
        } catch (const TJournalError& e) {
            error = e.what();
            kind = e.Kind();
        }
        lock.lock();
        TItem& written = S().Queue.front();
        written.InFlight = false;
        written.Record.AdapterSerial = item.Record.AdapterSerial;
        if (!kind) {
            Written(lock, item);
        } else if (*kind == TJournalError::TKind::Refused) {
            Refused(lock, error);
        } else {
            retryAt_ = TClock::now() + S().Timing.RetryInterval;
            Said(error);
        }
        S().Changed.notify_all();
    }

    void Written(std::unique_lock<std::mutex>& lock, const TItem& item)
    {
        const bool told = S().Queue.front().InSideFile;
        S().Queue.pop_front();
        retryAt_ = TClock::time_point::min();
        if (item.UnderWay) {
            S().Begun.insert(item.Record.Id);
        } else {
            S().Begun.erase(item.Record.Id);
            LetGoOfUnit(item.Record.Id);
            S().TellWritten(item.Number);
        }
        if (!told)
            S().TellDurable(item.Number, {});
        Said({});
        if (S().Queue.empty() && S().Refused.empty() && S().SideFileHolds) {
            // All it held is in the journal now.
            lock.unlock();
            S().SideFile->Remove();
            lock.lock();
            S().SideFileHolds = false;
        }
    }

    TUnitSource Source() const
    {
        return shared_->Server.empty() ? TUnitSource::Journal : TUnitSource::ServerBlocks;
    }

    // The blocks the server gave (or why it gave none), then the holds asked
    // for. A hold is answered as soon as the journal, or a block on its way,
    // can say whether a number is there for the unit.
    void ServeUnits(std::unique_lock<std::mutex>& lock)
    {
        std::deque<TJournalWriterShared::TBlock> blocks;
        blocks.swap(S().Blocks);
        std::deque<TJournalWriterShared::THold> holds;
        holds.swap(S().Holds);
        lock.unlock();
        for (const auto& block : blocks)
            BlockAnswered(block);
        for (auto& hold : holds)
            Hold(std::move(hold));
        lock.lock();
        // The takes that waited for a block go first again, in their order.
        while (!blocks.empty() && !blockedTakes_.empty()) {
            S().Queue.push_front(std::move(blockedTakes_.back()));
            blockedTakes_.pop_back();
        }
        S().Changed.notify_all();
    }

    void Hold(TJournalWriterShared::THold hold)
    {
        std::set<std::string>& held = held_[hold.Series.Format];
        std::int64_t left = 0;
        try {
            left = S().Journal->UnitsLeft(hold.Series, Source());
        } catch (const TJournalError& e) {
            S().TellUnit(hold.Number, {}, e.what());
            return;
        }
        if (held.contains(hold.Id) || left > std::int64_t(held.size())) {
            held.insert(hold.Id);
            S().TellUnit(hold.Number, {}, {});
            FetchAhead(hold.Series, left - std::int64_t(held.size()));
            return;
        }
        if (Source() == TUnitSource::ServerBlocks) {
            blockedHolds_.push_back(std::move(hold));
            Fetch(blockedHolds_.back().Series);
            return;
        }
        const TUnitSeries& series = hold.Series;
        S().TellUnit(hold.Number, {},
                     left == 0 ? "Serial Number Series " + series.Format + " Is Used Up (" +
                                     UnitText(series, series.Last) + " Was The Last)"
                               : "The " + std::to_string(left) + " Number(s) Left Of Serial Number Series " +
                                     series.Format + " Are Held For The Units Under Way");
    }

    // The front of the queue takes the number held for its record.
    void TakeFront(std::unique_lock<std::mutex>& lock)
    {
        TItem item = S().Queue.front();
        S().Queue.front().InFlight = true;
        lock.unlock();
        const TItem::TTake& take = *item.Take;
        std::string unit;
        std::string refused;
        bool blocked = false;
        std::optional<std::string> failed; // the journal could not be written: tried again
        try {
            unit = S().Journal->ReserveUnit(item.Record.Id, take.Series, Source(), take.Given);
        } catch (const TUnitBlockNeeded&) {
            blocked = true;
        } catch (const TUnitSeriesUsedUp& e) {
            refused = e.what();
        } catch (const TJournalError& e) {
            if (e.Kind() == TJournalError::TKind::Refused)
                refused = e.what();
            else
                failed = e.what();
        }
        if (!unit.empty())
            FetchAhead(take.Series, UnitsLeftQuietly(take.Series));
        if (blocked)
            Fetch(take.Series);
        lock.lock();
        S().Queue.front().InFlight = false;
        if (failed) {
            retryAt_ = TClock::now() + S().Timing.RetryInterval;
            Said(*failed);
            return;
        }
        retryAt_ = TClock::time_point::min();
        Said({});
        TItem front = std::move(S().Queue.front());
        S().Queue.pop_front();
        if (blocked) {
            blockedTakes_.push_back(std::move(front));
            return;
        }
        held_[take.Series.Format].erase(item.Record.Id);
        S().TellUnit(item.Number, unit, refused);
        S().Changed.notify_all();
    }

    std::int64_t UnitsLeftQuietly(const TUnitSeries& series)
    {
        try {
            return S().Journal->UnitsLeft(series, Source());
        } catch (const TJournalError&) {
            return 0;
        }
    }

    // The record is finished: the number held for it, if any, goes back.
    void LetGoOfUnit(const std::string& id)
    {
        for (auto& [format, held] : held_)
            held.erase(id);
        std::erase_if(blockedHolds_, [&](const auto& hold) { return hold.Id == id; });
    }

    // A block is asked for before the last is used up, so that a server out
    // of reach for a while does not stop the line.
    void FetchAhead(const TUnitSeries& series, std::int64_t unheld)
    {
        if (Source() == TUnitSource::ServerBlocks && unheld <= std::max<std::int64_t>(1, series.Block / 4))
            Fetch(series);
    }

    // Asks the server for a block of `series` on a thread of its own: an
    // answer may take seconds, and the records must go on meanwhile.
    void Fetch(const TUnitSeries& series)
    {
        {
            std::lock_guard lock(S().Mutex);
            if (S().Fetching || S().Stopping)
                return;
            S().Fetching = true;
        }
        // Not under the lock: the journal may be another program's for a
        // while, its busy wait asks the lock itself, and the front end's
        // thread takes the lock to hand over every record.
        TServerBlockRequest request;
        request.Series = series;
        request.Size = series.Block;
        request.Host = LocalHostName();
        try {
            request.JournalId = S().Journal->JournalId();
            request.HighestLocal = S().Journal->HighestUnitNumber(series);
        } catch (const TJournalError& e) {
            std::lock_guard lock(S().Mutex);
            S().Fetching = false;
            S().Blocks.push_back({series, 0, 0, e.what()});
            S().Changed.notify_all();
            return;
        }
        std::thread([shared = shared_, request = std::move(request)] {
            TServerSeriesOptions options;
            options.KeepGoing = [raw = shared.get()] {
                std::lock_guard stopping(raw->Mutex);
                return !raw->Stopping;
            };
            TJournalWriterShared::TBlock answer;
            answer.Series = request.Series;
            try {
                const TServerBlock block = ReserveServerBlock(shared->Server, request, options);
                answer.First = block.First;
                answer.Last = block.Last;
            } catch (const std::exception& e) {
                answer.Error = e.what();
            }
            std::lock_guard lock(shared->Mutex);
            shared->Fetching = false;
            shared->Blocks.push_back(std::move(answer));
            shared->Changed.notify_all();
        }).detach();
    }

    void BlockAnswered(const TJournalWriterShared::TBlock& block)
    {
        std::string error = block.Error;
        if (error.empty()) {
            try {
                S().Journal->AddUnitBlock(block.Series, block.First, block.Last);
            } catch (const TJournalError& e) {
                // The server counts the block as this journal's; its numbers
                // are never given, to this bench or another.
                error = std::string("the block ") + UnitText(block.Series, block.First) + " to " +
                        UnitText(block.Series, block.Last) + " could not be recorded: " + e.what();
            }
        }
        const bool answered = error.empty();
        const std::string why = "Serial Number Series " + block.Series.Format +
                                " Comes From The Journal Server In Blocks, And This Bench Has None Left: " + error;
        std::deque<TJournalWriterShared::THold> holds;
        holds.swap(blockedHolds_);
        for (auto& hold : holds) {
            if (hold.Series.Format != block.Series.Format)
                blockedHolds_.push_back(std::move(hold));
            else if (answered)
                Hold(std::move(hold));
            else
                S().TellUnit(hold.Number, {}, why);
        }
        if (answered)
            return;
        std::erase_if(blockedTakes_, [&](const TItem& take) {
            if (take.Take->Series.Format != block.Series.Format)
                return false;
            held_[take.Take->Series.Format].erase(take.Record.Id);
            S().TellUnit(take.Number, {}, why);
            return true;
        });
    }

    // The journal will never take this record: it is kept in the side file,
    // said once, and holds up none behind it.
    void Refused(std::unique_lock<std::mutex>& lock, const std::string& error)
    {
        TItem item = std::move(S().Queue.front());
        S().Queue.pop_front();
        if (!item.InSideFile) {
            lock.unlock();
            const std::string kept = ToSideFile(item.Record);
            lock.lock();
            item.InSideFile = kept.empty();
            S().SideFileHolds = S().SideFileHolds || item.InSideFile;
            S().TellDurable(item.Number, kept.empty() ? std::string() : error + "; " + kept);
        }
        S().TellWriteFailed(error);
        lastError_.clear();
        S().Refused.push_back(std::move(item));
    }

    // Tells a failure once for a run of them, again when its cause changes,
    // and the recovery.
    void Said(const std::string& error)
    {
        if (error == lastError_)
            return;
        lastError_ = error;
        S().TellWriteFailed(error);
    }

    std::shared_ptr<TJournalWriterShared> shared_;
    TClock::time_point retryAt_ = TClock::time_point::min();
    std::string lastError_;
    TAdapterSerials adapterSerials_;
    // The numbers held, by series, as the ids of the records whose units
    // hold them; and the holds and takes waiting for a block of the server.
    std::map<std::string, std::set<std::string>> held_;
    std::deque<TJournalWriterShared::THold> blockedHolds_;
    std::deque<TItem> blockedTakes_;
};

} // namespace

TSessionJournal::TSessionJournal(const TJournalPlace& place, TSessionJournalTiming timing)
    : shared_(std::make_shared<TJournalWriterShared>())
{
    shared_->Timing = timing;
    TJournalOptions options;
    options.BusyTimeout = timing.BusyTimeout;
    // Finish and the destructor do not wait out another program's lock, and
    // neither does a record that is not durable yet: it goes to the side file.
    options.KeepWaiting = [shared = shared_.get()] {
        std::lock_guard lock(shared->Mutex);
        if (shared->Stopping)
            return false;
        const bool allKept = std::all_of(shared->Queue.begin(), shared->Queue.end(), [](const auto& item) {
            return item.Take || item.InSideFile || item.SideFileTried;
        });
        return allKept || std::chrono::steady_clock::now() - shared->WriteStarted < shared->Timing.SideFileAfter;
    };
    shared_->Journal = std::make_unique<TJournal>(place.File, std::move(options));
    shared_->Server = place.Server;
    file_ = shared_->Journal->File();
    shared_->SideFile = std::make_unique<TJournalSideFile>(file_);
    if (!place.Server.empty()) {
        forwarder_ = std::make_unique<TJournalForwarder>(file_, place.Server, timing.Forwarding);
        forwarder_->SetStatusReport([this](const TJournalForwarderStatus& status) {
            QMetaObject::invokeMethod(
                this,
                [this, status] {
                    if (OnForwardingChanged)
                        OnForwardingChanged(status);
                },
                Qt::QueuedConnection);
        });
        forwarder_->Start();
    }
    // The thread tells this object's thread through its event queue, so that
    // everything a front end hears comes on its own thread, outside any
    // session's call.
    shared_->Owner = this;
    std::thread([shared = shared_] { TRecordWriter(shared).Run(); }).detach();
}

TSessionJournal::~TSessionJournal()
{
    StopWriter();
    forwarder_.reset();
}

bool TSessionJournal::StopWriter()
{
    std::unique_lock lock(shared_->Mutex);
    shared_->Stopping = true;
    shared_->Changed.notify_all();
    // A write in progress ends with its busy wait (KeepWaiting) or its sync;
    // a sync on a disk that has gone may never end, and is not waited for.
    const bool stopped = shared_->Changed.wait_for(lock, shared_->Timing.StopWait, [&] { return shared_->Stopped; });
    lock.unlock();
    std::lock_guard owner(shared_->OwnerMutex);
    shared_->Owner = nullptr;
    return stopped;
}

void TSessionJournal::RecordAppended()
{
    if (forwarder_)
        forwarder_->RecordAppended();
}

std::int64_t TSessionJournal::UnitsLeft(const TUnitSeries& series) const
{
    return UnitsLeftIn(file_, series);
}

void TSessionJournal::CountToday()
{
    {
        std::lock_guard lock(shared_->Mutex);
        shared_->CountWanted = true;
    }
    shared_->Changed.notify_all();
}

std::string TSessionJournal::ServerName() const
{
    return forwarder_ ? forwarder_->ServerName() : std::string();
}

std::filesystem::path TSessionJournal::SideFile() const
{
    std::lock_guard lock(shared_->Mutex);
    return shared_->SideFileHolds ? shared_->SideFile->Path() : std::filesystem::path();
}

std::uint64_t TSessionJournal::Queue(TJournalRecord record, bool underWay)
{
    const std::uint64_t number = ++next_;
    std::lock_guard lock(shared_->Mutex);
    // A change of the same record not written yet is replaced: only the latest
    // matters, and a finished record is written in the place of one under way.
    // Never across a take of its unit's number, which must find the record as
    // it was when the number was asked for.
    auto waiting = std::find_if(shared_->Queue.begin(), shared_->Queue.end(), [&](const auto& item) {
        return item.UnderWay && !item.InFlight && !item.Take && item.Record.Id == record.Id;
    });
    const auto takeOfRecord = [&](const auto& item) { return item.Take && item.Record.Id == record.Id; };
    if (waiting != shared_->Queue.end() && std::any_of(waiting, shared_->Queue.end(), takeOfRecord))
        waiting = shared_->Queue.end();
    if (waiting == shared_->Queue.end()) {
        TJournalWriterShared::TItem item;
        item.Number = number;
        item.Record = std::move(record);
        item.UnderWay = underWay;
        shared_->Queue.push_back(std::move(item));
    } else {
        const std::uint64_t replaced = waiting->Number;
        waiting->Number = number;
        waiting->Record = std::move(record);
        waiting->UnderWay = underWay;
        waiting->InSideFile = false;
        waiting->SideFileTried = false;
        // Those who waited for the older change hear with the newer.
        if (auto older = durable_.extract(replaced))
            durable_[number] = std::move(older.mapped());
    }
    shared_->Changed.notify_all();
    return number;
}

std::string TSessionJournal::Begin(const TControllerRecord& record, const TJournalContext& context, TDurable durable)
{
    TJournalRecord journalRecord = JournalRecordOf(record, context);
    // What is known of its end so far: it was under way now.
    const auto now = std::chrono::system_clock::now();
    journalRecord.Ended = JournalTime(now);
    journalRecord.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - record.Started).count();
    journalRecord.Outcome = std::string(kOutcomeUnderWay);
    std::string id = journalRecord.Id;
    const std::uint64_t number = Queue(std::move(journalRecord), true);
    if (durable)
        durable_[number].push_back(std::move(durable));
    return id;
}

void TSessionJournal::HoldUnit(const std::string& id, const TUnitSeries& series,
                               std::function<void(const QString& why)> held)
{
    const std::uint64_t number = ++next_;
    if (held)
        unitAnswers_[number] = [held = std::move(held)](const QString&, const QString& why) { held(why); };
    std::lock_guard lock(shared_->Mutex);
    shared_->Holds.push_back({number, id, series});
    shared_->Changed.notify_all();
}

void TSessionJournal::TakeUnit(const std::string& id, const TUnitSeries& series, TUnitUse use,
                               std::function<void(const QString& unit, const QString& why)> given)
{
    const std::uint64_t number = ++next_;
    if (given)
        unitAnswers_[number] = std::move(given);
    TJournalWriterShared::TItem item;
    item.Number = number;
    item.Record.Id = id;
    item.UnderWay = true;
    item.Take = TJournalWriterShared::TItem::TTake{series, use == TUnitUse::Record};
    std::lock_guard lock(shared_->Mutex);
    shared_->Queue.push_back(std::move(item));
    shared_->Changed.notify_all();
}

void TSessionJournal::Update(const std::string& id, const TControllerRecord& record, const TJournalContext& context,
                             TDurable durable)
{
    TJournalRecord journalRecord = JournalRecordOf(record, context);
    journalRecord.Id = id;
    const auto now = std::chrono::system_clock::now();
    journalRecord.Ended = JournalTime(now);
    journalRecord.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - record.Started).count();
    journalRecord.Outcome = std::string(kOutcomeUnderWay);
    journalRecord.FailureKind.clear();
    journalRecord.Message.clear();
    const std::uint64_t number = Queue(std::move(journalRecord), true);
    if (durable)
        durable_[number].push_back(std::move(durable));
}

void TSessionJournal::Complete(const std::string& id, const TControllerRecord& record,
                               const TJournalContext& context, std::function<void(bool)> recorded)
{
    TJournalRecord journalRecord = JournalRecordOf(record, context);
    if (!id.empty())
        journalRecord.Id = id;
    const std::uint64_t number = Queue(std::move(journalRecord), false);
    if (recorded)
        recorded_[number] = std::move(recorded);
}

void TSessionJournal::Written(std::uint64_t number)
{
    const auto found = recorded_.find(number);
    if (found == recorded_.end())
        return;
    const auto recorded = std::move(found->second);
    recorded_.erase(found);
    recorded(true);
}

void TSessionJournal::Durable(std::uint64_t number, const QString& error)
{
    auto found = durable_.extract(number);
    if (!found)
        return;
    for (const TDurable& durable : found.mapped())
        durable(error);
}

void TSessionJournal::UnitAnswered(std::uint64_t number, const QString& unit, const QString& why)
{
    auto found = unitAnswers_.extract(number);
    if (found)
        found.mapped()(unit, why);
}

std::vector<TJournalRecord> TSessionJournal::Finish(std::chrono::milliseconds wait,
                                                    const std::function<bool()>& hurry,
                                                    std::chrono::milliseconds hurried)
{
    // The events are served meanwhile, so that the records written are told
    // as they are; the wait ends by the clock, whatever timers and event loops
    // do. Not by an event loop of its own: one that a signal has ended
    // (QCoreApplication::exit) would return at once.
    auto deadline = TClock::now() + std::min(wait, shared_->Timing.FinishWait);
    bool hurrying = false;
    for (;;) {
        QCoreApplication::processEvents();
        if (hurry && !hurrying && hurry()) {
            hurrying = true;
            deadline = std::min(deadline, TClock::now() + hurried);
        }
        std::unique_lock lock(shared_->Mutex);
        const auto now = TClock::now();
        if (shared_->Queue.empty() || now >= deadline)
            break;
        shared_->Changed.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    const bool stopped = StopWriter();
    // The records written before the end are told first, in their order.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    std::deque<TJournalWriterShared::TItem> unwritten;
    {
        std::lock_guard lock(shared_->Mutex);
        unwritten.swap(shared_->Queue);
        for (auto& refused : shared_->Refused)
            unwritten.push_back(std::move(refused));
        shared_->Refused.clear();
    }
    std::vector<TJournalRecord> lost;
    std::erase_if(unwritten, [](const auto& item) { return item.Take.has_value(); });
    for (auto& item : unwritten) {
        // A record under way whose finished form waits behind it is given once,
        // finished.
        const bool finishedLater =
            item.UnderWay && std::any_of(unwritten.begin(), unwritten.end(), [&](const auto& other) {
                return !other.UnderWay && other.Record.Id == item.Record.Id;
            });
        if (finishedLater)
            continue;
        // Kept for the next program; a writer left running keeps the side
        // file to itself.
        if (!item.InSideFile && stopped) {
            try {
                shared_->SideFile->Append(item.Record);
                std::lock_guard lock(shared_->Mutex);
                shared_->SideFileHolds = true;
            } catch (const TJournalError&) {
                // Then standard error is where it is kept.
            }
        }
        lost.push_back(item.Record);
        if (const auto found = recorded_.find(item.Number); found != recorded_.end()) {
            const auto recorded = std::move(found->second);
            recorded_.erase(found);
            recorded(false);
        }
    }
    return lost;
}


std::optional<TJournalForwarderStatus> TSessionJournal::WaitForForwarding(std::chrono::milliseconds limit)
{
    if (!forwarder_)
        return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        TJournalForwarderStatus status = forwarder_->Status();
        // The forwarder's own count is ahead by a record now and then: one
        // written just before it counted is added again when it hears of it.
        // The file says how many really wait; the writer's thread has ended,
        // so the journal is this thread's to read.
        try {
            status.Waiting = static_cast<std::uint64_t>(shared_->Journal->CountUnforwarded());
        } catch (const TJournalError&) {
            // Then the forwarder's count is the best known.
        }
        if (status.Waiting == 0)
            return std::nullopt;
        // A server that is down is not waited for: its records go next time.
        if (!status.LastError.empty() || std::chrono::steady_clock::now() >= deadline)
            return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::optional<TJournalForwarderStatus> TSessionJournal::ForwardingStatus() const
{
    if (!forwarder_)
        return std::nullopt;
    return forwarder_->Status();
}

QString TodayText(const TJournalSummary& today)
{
    QString text = QStringLiteral("Today: %1 programmed, %2 failed").arg(today.All.Programmed).arg(today.All.Failed);
    if (today.LeftErased > 0)
        text += QStringLiteral(" (%1 left erased)").arg(today.LeftErased);
    return text;
}

QString SideFileText(const std::filesystem::path& sideFile)
{
    if (sideFile.empty())
        return {};
    return QStringLiteral(" They wait in %1, which the next program that writes the journal takes in.")
        .arg(QString::fromStdString(sideFile.string()));
}

QString ForwardingText(const TJournalForwarderStatus& status)
{
    const QString waiting = status.Waiting == 1 ? QStringLiteral("1 record waiting")
                                                : QStringLiteral("%1 records waiting").arg(status.Waiting);
    if (!status.LastError.empty())
        return waiting + QStringLiteral(". ") + QString::fromStdString(status.LastError);
    if (status.Waiting == 0)
        return QStringLiteral("Journal server: every record forwarded");
    return QStringLiteral("Journal server: ") + waiting;
}

struct TControllerJournal::TState {
    std::uint64_t Asked = 0; // changes handed over
    TRecordAnswer Answer;
    // The unit's number, and the record it is for: an answer about an
    // earlier record is stale.
    TUnitAnswer Unit;
    std::uint64_t Record = 0;
    TControllerJournal* Self = nullptr;
};

TControllerJournal::TControllerJournal(TSessionJournal* journal) : journal_(journal), state_(std::make_shared<TState>())
{
    state_->Self = this;
}

TControllerJournal::~TControllerJournal()
{
    // The journal may answer after the port has been let go.
    state_->Self = nullptr;
}

TSessionJournal::TDurable TControllerJournal::Asked()
{
    const std::uint64_t asked = ++state_->Asked;
    state_->Answer = {TRecordAnswer::Pending, {}};
    return [state = std::weak_ptr<TState>(state_), asked](const QString& error) {
        const auto known = state.lock();
        // Only the latest change decides; an older one's answer is stale.
        if (!known || known->Asked != asked || !known->Self)
            return;
        known->Answer = error.isEmpty() ? TRecordAnswer{} : TRecordAnswer{TRecordAnswer::Unavailable, error};
        if (known->Self->OnAnswered)
            known->Self->OnAnswered();
    };
}

void TControllerJournal::Begin(const TControllerRecord& record, const TJournalContext& context,
                               const std::optional<TUnitSeries>& series)
{
    state_->Answer = {};
    state_->Unit = {};
    const std::uint64_t begun = ++state_->Record;
    series_ = series;
    if (!journal_)
        return;
    id_ = journal_->Begin(record, context, Asked());
    if (!series)
        return;
    state_->Unit = {TUnitAnswer::Pending, {}};
    journal_->HoldUnit(id_, *series, [state = std::weak_ptr<TState>(state_), begun](const QString& why) {
        const auto known = state.lock();
        if (!known || known->Record != begun || known->Unit.State != TUnitAnswer::Pending)
            return;
        known->Unit = why.isEmpty() ? TUnitAnswer{TUnitAnswer::Promised, {}}
                                    : TUnitAnswer{TUnitAnswer::Refused, why, TFailure::SerialUnavailable};
    });
}

TUnitAnswer TControllerJournal::UnitAnswer() const
{
    return state_->Unit;
}

TUnitAnswer TControllerJournal::TakeUnit(TUnitUse use)
{
    if (state_->Unit.State != TUnitAnswer::Promised || !journal_ || !series_)
        return state_->Unit;
    state_->Unit = {TUnitAnswer::Pending, {}};
    const std::uint64_t begun = state_->Record;
    journal_->TakeUnit(id_, *series_, use,
                       [state = std::weak_ptr<TState>(state_), begun](const QString& unit, const QString& why) {
                           const auto known = state.lock();
                           if (!known || known->Record != begun || known->Unit.State != TUnitAnswer::Pending)
                               return;
                           known->Unit = unit.isEmpty()
                                             ? TUnitAnswer{TUnitAnswer::Refused, why, TFailure::SerialUnavailable}
                                             : TUnitAnswer{TUnitAnswer::Known, unit};
                           if (!unit.isEmpty() && known->Self && known->Self->OnUnitTaken)
                               known->Self->OnUnitTaken(unit);
                       });
    return state_->Unit;
}

void TControllerJournal::Progress(const TControllerRecord& record, const TJournalContext& context)
{
    if (journal_ && !id_.empty())
        journal_->Update(id_, record, context, Asked());
}

void TControllerJournal::Complete(const TControllerRecord& record, const TJournalContext& context,
                                  std::function<void(bool recorded)> recorded)
{
    // Answers still to come are of a controller that has gone.
    ++state_->Asked;
    ++state_->Record;
    state_->Answer = {};
    state_->Unit = {};
    if (journal_)
        journal_->Complete(std::exchange(id_, {}), record, context, std::move(recorded));
}

TRecordAnswer TControllerJournal::Answer() const
{
    return state_->Answer;
}
