// Shared test helpers: an engine started on a rule set in a scratch data directory, with hooks
// that collect alerts and errors; the exit hook throws, as the agent's does.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "agent/loginspect/engine/lorix.h"

struct LorixFatal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Alert {
    int rule;
    int level;
    std::string decoder, program, srcip, srcuser, dstuser, url, id, data, location, hostname, log;
    // The full logs of the earlier events that made the rule fire, read and emptied as the agent does.
    std::vector<std::string> earlier;
};

class LorixEngineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Writes a file in the scratch directory and returns its path.
    std::string Write(const std::string& name, const std::string& text);
    // Starts the engine on these texts (a rules block naming LArules.xml is added to conf).
    void Start(const std::string& decoders, const std::string& rules, const std::string& conf_extra = "");
    // Starts with the test rule set of the source tree.
    void StartRuleset();
    // Hands one line to analysis as the collector would.
    void Feed(const std::string& line, const std::string& location = "/var/log/test.log");
    bool HasError(const std::string& part) const;

    std::string dir_;
    LorixHostConfig cfg_{};

public:
    static std::vector<Alert> alerts;
    static std::vector<std::string> errors;
    static std::vector<std::string> traces;
};

std::string ReadFile(const std::string& path);
