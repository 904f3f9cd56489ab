// The eSCL resources of one printer: the typed model as HTTP statuses and
// XML. Nothing here keeps state; the printer does.
#ifndef PELORIN_ESCL_ESCLAPI_H
#define PELORIN_ESCL_ESCLAPI_H

#include "http.h"
#include "printer.h"
#include "settings.h"

#include <chrono>
#include <string>

namespace escl {

// The smallest region offered (MinWidth, MinHeight), in 1/300 inch.
constexpr long kMinRegionDots = 16;

struct EsclOptions
{
    std::string baseUrl;                       // "http://host:port", for AdminURI and IconURI
    std::chrono::milliseconds pageHold{15000}; // how long NextDocument waits for a page
};

// Lengths on the glass in 1/300 inch as offered to clients, rounded; a
// region edge within a dot of the glass's is taken as the glass's.
int glassDots(double mm);

// Who made a request, for its jobs: what the connection says, else the
// peer's address.
Owner ownerOf(const Request &request);

const char *jobStateText(JobState state);
const char *jobReasonText(JobReason reason);

// The request in the printer's terms; false with the refusal otherwise.
bool jobRequestOf(const ScanSettings &settings, const Capabilities &caps, JobRequest &request, Answer &refusal);

// One request below the printer's base path ("ScannerStatus",
// "ScanJobs/<id>/NextDocument", ...). pageJob is set when the answer is a
// page whose transfer must be reported to the printer.
Answer esclAnswer(Printer &printer, const std::string &resource, const Request &request,
                  const EsclOptions &options, std::string *pageJob);

Answer capabilitiesAnswer(const PrinterSetup &setup, const std::string &baseUrl);
Answer statusAnswer(const Printer &printer);

} // namespace escl

#endif
