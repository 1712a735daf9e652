/*
 * Reads the network client's settings from the options, checks them, and logs values that are
 * refused with any user name and password left out. It also installs the hooks the asset database
 * calls, then runs the download manager and the search thread for one content root. Call
 * ReadClientSettings first, then StartNetworkServices. ServiceNetwork is called repeatedly, and
 * FinishNetworkServices (waits) or StopNetworkServices (does not) ends the run. g_root is shared
 * between StartNetworkServices and every ServiceNetwork call.
 */
#include "net/NetServices.h"

#include "contentdata/MorvexLog.h"
#include "kelvaro/assetdb/DatabaseGuard.h"
#include "kelvaro/assetdb/DatabaseTables.h"
#include "net/Depotrix.h"
#include "net/DownloadManager.h"
#include "net/NetTransport.h"
#include "net/WebLookup.h"
#include "vokbase/Options.h"

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace Net {

namespace {

// The root given to StartNetworkServices, passed to the web lookups on each service.
std::string g_root;

void ClearLookups() {
    ClearAssetThumbnailCache();
    ResetAssetDescriptionCache();
}

void ClearUserNames() { ClearUserNameCache(); }

// The database's hooks for the network section: save, load and clear of the user names and the
// depot, plus clearing of the lookup caches.
const NetworkSectionHooks kHooks = {
    &SaveUserNameCache, &LoadUserNameCache, &ClearUserNames, &QADDepotrix::Write, &QADDepotrix::Read, &ClearLookups,
};

void LookupChanged() {
    QADDatabaseGuard guard(true, 0);
    MarkDatabaseChanged(kDirtyRecords);
}

// Returns false only for an absent option. A present option with no text comes back as "" and
// returns true, so the callers log it as refused.
bool Value(const Vok::Options &options, const char *name, std::string &out) {
    Vok::String value;
    if (!options.Get(name, value)) return false;
    const char *text = value;
    out = text ? text : "";
    return true;
}

// An option's value as it may be logged: anything up to its last '@'
// (a user name and password) is left out.
std::string Shown(const std::string &value) {
    // "user:pw@proxy:8080" is logged as "<left out>@proxy:8080".
    const size_t at = value.rfind('@');
    return at == std::string::npos ? value : "<left out>" + value.substr(at);
}

} // namespace

// The host is everything before the first ':': letters, digits, '.' and '-', at most 127
// characters. Without a colon, port stays 0 and the text is valid. "proxy:3128" gives port 3128,
// while "proxy:" and "proxy:0" are refused. At most five digits keeps stoi in range.
bool ValidHostPort(const std::string &text, std::string &host, int &port) {
    const size_t colon = text.find(':');
    host = text.substr(0, colon);
    port = 0;
    if (host.empty() || host.size() > 127) return false;
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
            return false;
    if (colon == std::string::npos) return true;
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    port = std::stoi(digits);
    return port >= 1 && port <= 65535;
}

ClientSettings ReadClientSettings(const Vok::Options &options, const std::string &root) {
    ClientSettings settings;
    std::string value, host;
    int port = 0;
    // The whole text is kept, with its port if one was given.
    if (Value(options, "WebServiceHost", value)) {
        if (ValidHostPort(value, host, port))
            settings.webServiceHost = value;
        else
            MorvexLogError("WebServiceHost> ignored: '%s' is not host[:port]", Shown(value).c_str());
    }
    if (Value(options, "WebCAFile", value)) {
        struct stat st{};
        // stat follows a link; only a regular file at the end of it is taken.
        if (!value.empty() && ::stat(value.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            settings.caFile = value;
        else
            MorvexLogError("WebCAFile> ignored: '%s' is not a file", Shown(value).c_str());
    }
    if (Value(options, "HttpProxy", value)) {
        // A proxy must name its port: "proxy" alone is refused.
        if (ValidHostPort(value, host, port) && port != 0) {
            settings.proxyHost = host;
            settings.proxyPort = port;
        } else {
            // Never a direct connection the user did not ask for: without
            // the proxy asked for, nothing goes out.
            MorvexLogError("HttpProxy> refused: '%s' is not host:port; the network client stays off",
                           Shown(value).c_str());
            settings.proxyRefused = true;
        }
    }
    // Root "/data" gives "/data/cache/downloads", and an empty root gives "/cache/downloads".
    settings.downloadFolder = root + (root.empty() || root.back() != '/' ? "/" : "") + "cache/downloads";
    if (Value(options, "DownloadFolder", value)) {
        if (!value.empty() && value[0] == '/' && value.find("/../") == std::string::npos)
            settings.downloadFolder = value;
        else
            MorvexLogError("DownloadFolder> ignored: '%s' is not an absolute folder", Shown(value).c_str());
    }
    return settings;
}

void InstallDatabaseHooks() {
    SetNetworkSectionHooks(&kHooks);
    SetLookupChangedHook(&LookupChanged);
}

void StartNetworkServices(const ClientSettings &settings, const std::string &root) {
    g_root = root;
    DownloadManager::SetContentRoot(root);
    // Without a service host, or after a refused proxy, no manager is made, and ServiceNetwork
    // then does nothing.
    if (settings.webServiceHost.empty() || settings.proxyRefused) return;
    // A CA file that cannot be read is logged, and start-up goes on.
    if (!settings.caFile.empty() && !SSLTransport::SetCAFile(settings.caFile.c_str()))
        MorvexLogError("WebCAFile> '%s' could not be read", settings.caFile.c_str());
    SetWebServiceHost(settings.webServiceHost);
    DownloadSettings download;
    download.folder = settings.downloadFolder;
    download.httpProxyHost = settings.proxyHost;
    download.httpProxyPort = settings.proxyPort;
    DownloadManager::Create(download);
    // What failed at a cost in earlier runs waits its back-off.
    QADDepotrix::LoadFailures();
    // A new manager wants a search; the interval keeps it to one per 6 h.
    QADDepotrix::SetSearchDue(true);
    QADDepotrix::StartThread();
}

void ServiceNetwork() {
    DownloadManager *manager = DownloadManager::Get();
    if (!manager) return;
    ServiceWebLookups(g_root);
    manager->Update();
}

void FinishNetworkServices(double timeoutSeconds) {
    if (DownloadManager::Get()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        // Services every 50 ms while the search thread or a lookup is busy, but no longer than the
        // timeout; one last service follows.
        while (std::chrono::steady_clock::now() < deadline && (QADDepotrix::IsBusy() || WebLookupsBusy())) {
            ServiceNetwork();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ServiceNetwork();
    }
    // Runs even when no manager was made.
    QADDepotrix::Shutdown();
    ReleaseLookupRequests();
}

// Ends at once without waiting for busy work, then destroys the manager.
void StopNetworkServices() {
    QADDepotrix::Shutdown();
    ReleaseLookupRequests();
    DownloadManager::Destroy();
}

} // namespace Net
