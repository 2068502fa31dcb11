/*
 * Builds one TPortSession per configured port, all sharing the report, the journal and one
 * image-digest string, and folds the ports' finish notices into a single OnDone call with a status
 * over all of them. Start opens the ports in order. Stop and a failed Start set done_, so that a
 * later PortFinished reports nothing.
 */
#include "flashrun.h"

TFlashRun::TFlashRun(const TFlashSettings& settings, int count, std::optional<double> waitSeconds,
                     TFlashReport& report, TSessionJournal* journal)
{
    imageHeard_ = settings.ImageSha256;
    for (const TFlashPort& port : settings.Ports) {
        auto session = std::make_unique<TPortSession>(port, settings, count, waitSeconds, report, journal);
        // Every session holds on to imageHeard_, which is why it is declared before ports_:
        // members are destroyed in reverse order, so the string outlives every session.
        session->ShareImageDigest(imageHeard_);
        session->OnFinished = [this] { PortFinished(); };
        ports_.push_back(std::move(session));
    }
}

TFlashRun::~TFlashRun() = default;

void TFlashRun::SetUnitLabels(TUnitLabels* labels)
{
    for (auto& port : ports_)
        port->SetUnitLabels(labels);
    labels->OnExhausted = [this] {
        for (auto& port : ports_)
            port->LabelsEnded();
    };
}

QString TFlashRun::Start()
{
    for (auto& port : ports_) {
        try {
            port->Start();
        } catch (const EVaCommError& e) {
            done_ = true; // nothing of this run is reported as done
            for (auto& other : ports_)
                other->Stop(QStringLiteral("A port could not be opened"));
            return port->Port().Name + QStringLiteral(": ") +
                   PortOpenText(port->Port(), QString::fromLocal8Bit(e.what()));
        }
    }
    return {};
}

int TFlashRun::ExitStatus() const
{
    bool failed = false;
    bool expired = false;
    for (const auto& port : ports_) {
        const TFlashPortSummary summary = port->Summary();
        failed = failed || summary.Failed > 0;
        expired = expired || summary.WaitExpired;
    }
    // A controller that failed is the news a script must not miss; a port
    // that saw fewer controllers than asked comes next.
    return failed ? kExitFailed : expired ? kExitNoController : kExitProgrammed;
}

void TFlashRun::PortFinished()
{
    if (done_)
        return;
    for (const auto& port : ports_) {
        if (!port->Finished())
            return;
    }
    // Set before OnDone runs, so a port that finishes from inside OnDone returns at once instead
    // of calling it a second time.
    done_ = true;
    if (OnDone)
        OnDone(ExitStatus());
}

std::vector<TFlashPortSummary> TFlashRun::Summaries() const
{
    std::vector<TFlashPortSummary> summaries;
    for (const auto& port : ports_)
        summaries.push_back(port->Summary());
    return summaries;
}

int TFlashRun::Stop(int signal, const QString& why)
{
    done_ = true;
    for (auto& port : ports_)
        port->Stop(why);
    // SIGTERM (15), for example, gives 143.
    return 128 + signal;
}
