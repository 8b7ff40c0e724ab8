#pragma once
// Sessions the agent opens itself: a heartbeat to one of the manager URLs (directly or through a
// CONNECT proxy), and an activation, which also collects its log messages as a transcript. On the
// dialled socket the agent is still the TLS and HTTP server: the manager sends its commands as on
// any accepted connection.

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/comm/ConnectionThread.h"

namespace GFAgent {

class CHeartbeatThread : public CConnectionThread {
public:
    using Params = std::map<std::string, std::string>;

    CHeartbeatThread(const Params& userParams, QvaCore::CRunnable* owner);
    std::string GetThreadName() const override { return "CHeartbeatThread"; }
    bool IsHeartbeat() const override { return true; }
    bool ConnectToSslPeer() override;
    void OnSslHandshakeFinished(bool ok) override;
    void UpdateLastSessionTimestamp() override;
    std::string DialledUrls() const override { return m_ManagerUrl; }

    void SetManagerUrl(const std::string& url) { m_ManagerUrl = url; }
    const std::string& GetManagerUrl() const { return m_ManagerUrl; }

    // One connection attempt; true when a TLS session runs on it. `events` collects the failures
    // ("^time^code|..." texts), logged only when no URL could be reached.
    bool ConnectToUrl(const std::string& url, bool& attempted, bool& proxyFailed, std::list<std::string>& events);

    // |random| mod n, from OpenSSL's generator; never negative.
    static uint64_t Rng(uint64_t n);
    // Runs of delimiter characters separate tokens; empty tokens are dropped.
    static void Tokenize(std::vector<std::string>& array, const std::string& text, const char* delimiters);
    // The proxy of manager contact (a URL), empty when none is set.
    static std::string ManagerProxy();
    // Host and port of a manager or proxy URL (the scheme's port when it names none).
    static bool SplitManagerUrl(const std::string& url, std::string& host, uint16_t& port);
    // Forgets the failures already reported (tests).
    static void ResetFailureMemory();

protected:
    std::string m_ManagerUrl;
    Params m_UserParams;

private:
    static std::mutex m_StaticCS;
    static std::string m_LastParseFailureURL;
    static std::string m_LastNameResolutionFailureHost;
    static std::string m_LastConnectFailureURL;
    static std::string m_LastImpostorURL;  // a URL answered by a peer that was not the manager
};

class CActivateThread : public CHeartbeatThread {
public:
    // owner: woken when the session ends (a retry run by the listener); null otherwise.
    explicit CActivateThread(const Params& params, QvaCore::CRunnable* owner = nullptr);
    std::string GetThreadName() const override { return "CActivateThread"; }
    bool IsActivation() const override { return true; }
    bool IsHeartbeat() const override { return false; }
    void LogQvmCommand(const std::string& name) override;
    void LogSessionDetails(const std::string* subject, const std::string* fingerprint) override;
    bool ConnectToSslPeer() override;
    void OnSslHandshakeFinished(bool ok) override;
    bool PerformSslHandshake(bool* handshakeDone = nullptr) override;

    // The transcript of the session, one message per line; read after the thread ended.
    const std::string& GetResult() const { return m_Result; }

protected:
    void OnRun() override;

private:
    std::string m_Result;
};

}  // namespace GFAgent
