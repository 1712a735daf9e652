#pragma once
// The network client as the program runs it: the database's hooks into the
// client's sections and caches, and the start-up, per-command service and
// shut-down of the download manager, the download-service client and the
// web lookups, configured by the program's options.
//
// Options (bad values are logged, without any user name or password, and
// ignored):
//   WebServiceHost=<host>[:<port>]  the web service (HTTPS); without it no
//                                   manager is made and nothing is fetched
//   WebCAFile=<PEM file>            certificate authorities trusted besides
//                                   the system's
//   HttpProxy=<host>:<port>         proxy for http and https (a value that
//                                   does not fit keeps the client off)
//   DownloadFolder=<folder>         default <root>/cache/downloads
#include <string>

namespace Vok {
class Options;
}

namespace Net {

struct ClientSettings {
    std::string webServiceHost;
    std::string caFile;
    std::string proxyHost;
    int proxyPort = 0;
    std::string downloadFolder;
    // HttpProxy was given but refused: nothing is fetched at all.
    bool proxyRefused = false;
};

// Reads the options into settings; each bad value is logged and left out.
ClientSettings ReadClientSettings(const Vok::Options &options, const std::string &root);
// Whether text is "host" or "host:port" (port 1..65535, host of letters,
// digits, '.', '-').
bool ValidHostPort(const std::string &text, std::string &host, int &port);

// Installs the database's hooks to the client's sections and caches.
void InstallDatabaseHooks();
// Start-up after the options are read and the database is open: makes the
// manager and starts the client when a web service is set.
void StartNetworkServices(const ClientSettings &settings, const std::string &root);
// Run on the main thread after each command: download housekeeping and the
// web lookups.
void ServiceNetwork();
// Before the database closes: waits (at most timeoutSeconds) while a search
// is due, a download runs, a queued list that is not backing off is untried
// or user ids are unsent; then stops the client (a search or list still
// under way then backs off in the later runs).
void FinishNetworkServices(double timeoutSeconds = 30.0);
// After the database closed: ends the manager (tasks cancelled,
// connections quit, index saved).
void StopNetworkServices();

} // namespace Net
