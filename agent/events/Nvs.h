#pragma once
// The URL-rating event component: keeps rated or blocked web requests in the URL-rating database,
// sends each as a CEF line to syslog, serves them to the manager and registers the rating engine as
// an updatable component. The rating itself is done elsewhere.

#include <cstdint>
#include <memory>
#include <string>

#include "gfrpc/events.h"
#include "gfrpc/secconfig.h"

namespace QvaCore {
class CRunnable;
class XMLObjectList;
}  // namespace QvaCore

namespace GFAgent {

class CNvs {
public:
    static void Start();
    static void Restart() {}
    static void Stop() {}

    // Records one event: its time and detect-only flag set here, then syslog and the store.
    static void RecordEvent(QvaCore::CRunnable* caller, GFRpc::CSqlNvsEvent& event);
    // Stores one event (its connection is opened for the call).
    static void addEvent(QvaCore::CRunnable* caller, GFRpc::CSqlNvsEvent& event);
    // Sends the event's CEF line when syslog is configured; false when a send failed.
    static bool do_syslog(GFRpc::CSqlNvsEvent& event);
    // The CEF severity and message text of a risk level.
    static int Severity(int riskLevel, const char** text);
    // The CEF fields after the sender's header: "signature|Norvessa|severity|".
    static std::string CefSignature(const GFRpc::CSqlNvsEvent& event);

    static std::unique_ptr<GFRpc::CEvents> GetNvsEvents(QvaCore::CRunnable* caller, int64_t lastId, int64_t from,
                                                        int64_t to, int max, int& code, std::string& text);
    static QvaCore::XMLObjectList* GetEvents(QvaCore::CRunnable* caller, int64_t lastId, int64_t from, int64_t to,
                                             int max, int& code, std::string& text, QvaCore::XMLObjectList* list);
    static void OnDeactivate(QvaCore::CRunnable* caller);

    // The configuration thread's part: takes the feature's settings from a new configuration and links
    // the compiler's "preload.gff" from `programDir` into `workDir` while the feature is enabled.
    static void UpdateConfig(const GFRpc::CSecurityConfiguration& config, const std::string& programDir,
                             const std::string& workDir);
    // A copy of the feature's settings.
    static std::unique_ptr<GFRpc::CNvsConfig> Config();
    // The rating engine library's path as Start computed it.
    static std::string EngineLibraryPath();

    static int nvs_load_engine() { return 0; }
    static int nvs_unload_engine() { return 0; }

    static constexpr const char* s_Trace = "NVS";
};

}  // namespace GFAgent
