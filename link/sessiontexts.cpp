/*
 * Turns the session's stages, statuses, outcomes, progress marks, unit-line states and failures
 * into text: QStrings for the window and fixed lowercase names for programs and the journal.
 * Stages are looked up by position in a table. Every other value goes through a switch with a
 * fallback after it, so a value outside the listed cases gives "unknown", or an empty string for
 * the reached and unit-line names.
 */
#include "sessiontexts.h"

#include <array>

QString StageText(LoaderStage stage)
{
    static const std::array<const char*, 5> texts = {
        "Waiting for Target",
        "Waiting for Target ID",
        "Loading Target Loader",
        "Getting Version Information",
        "Setting Parameters",
    };
    // The stage indexes the table directly, so the table's order must match LoaderStage's order. A
    // stage of 5 or more gets an empty string rather than reading past the table.
    return stage < texts.size() ? QString::fromLatin1(texts[stage]) : QString();
}

QString VersionText(std::uint16_t hundredths)
{
    // For 303, 303 / 100 is 3 and 303 % 100 is 3, and "%2.2d" pads the 3 to "03", giving "3.03".
    // The largest value, 65535, gives "655.35".
    return QString::asprintf("%d.%2.2d", hundredths / 100, hundredths % 100);
}

QString AddressText(std::uint32_t address)
{
    // QString::number gives lowercase hex without leading zeros, so only the digits are uppercased
    // and the prefix stays "0x". 16384 gives "0x4000", and 0 gives "0x0".
    return QStringLiteral("0x") + QString::number(address, 16).toUpper();
}

const char* StatusName(TSessionStatus status)
{
    switch (status) {
    case TSessionStatus::WaitingForTarget: return "waiting-for-target";
    case TSessionStatus::WaitingForTargetId: return "waiting-for-target-id";
    case TSessionStatus::LoadingTargetLoader: return "loading-target-loader";
    case TSessionStatus::GettingVersion: return "getting-version";
    case TSessionStatus::WaitingForUploadNow: return "waiting-for-upload-now";
    case TSessionStatus::ProgrammingFlash: return "programming-flash";
    case TSessionStatus::FlashUpdateComplete: return "flash-update-complete";
    case TSessionStatus::SettingParameters: return "setting-parameters";
    case TSessionStatus::ParameterLoadComplete: return "parameter-load-complete";
    case TSessionStatus::ParameterLoadFailed: return "parameter-load-failed";
    }
    // Reached only for a value that matches none of the named cases, such as one cast from an
    // integer.
    return "unknown";
}

const char* OutcomeName(TOutcome outcome)
{
    switch (outcome) {
    case TOutcome::Programmed: return "programmed";
    case TOutcome::ProgrammedWithParameters: return "programmed with parameters";
    case TOutcome::Failed: return "failed";
    case TOutcome::Interrupted: return "interrupted";
    }
    return "unknown";
}

const char* ReachedName(TReached reached)
{
    switch (reached) {
    // Nothing and an unnamed value both come out as "", so the journal cannot tell them apart.
    case TReached::Nothing: return "";
    case TReached::LoaderSent: return "loader sent";
    case TReached::VersionsRead: return "versions read";
    case TReached::Erased: return "erased";
    case TReached::ParametersSent: return "parameters sent";
    }
    return "";
}

const char* UnitLineName(TUnitLine line)
{
    switch (line) {
    case TUnitLine::None: return "";
    case TUnitLine::Reserved: return "reserved";
    case TUnitLine::Sent: return "sent";
    case TUnitLine::Acknowledged: return "acknowledged";
    case TUnitLine::Refused: return "refused";
    }
    return "";
}

const char* FailureName(TFailure failure)
{
    switch (failure) {
    case TFailure::None: return "";
    case TFailure::NoLoader: return "no-loader";
    case TFailure::LoaderUnreadable: return "loader-unreadable";
    case TFailure::LoaderTooLarge: return "loader-too-large";
    case TFailure::NoResponse: return "no-response";
    case TFailure::EraseRefused: return "erase-refused";
    case TFailure::BlockRefused: return "block-refused";
    case TFailure::RestartRefused: return "restart-refused";
    case TFailure::UnusableGeometry: return "unusable-geometry";
    case TFailure::ImageUnusable: return "image-unusable";
    case TFailure::ParameterFile: return "parameter-file";
    case TFailure::PortError: return "port-error";
    case TFailure::ParameterRefused: return "parameter-refused";
    case TFailure::JournalUnavailable: return "journal-unavailable";
    case TFailure::SerialUnavailable: return "serial-unavailable";
    }
    return "unknown";
}
