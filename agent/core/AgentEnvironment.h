#pragma once
// Variables that the manager sets for this host. They live in a map of the agent, never in the
// process environment, which other threads may read at any time: `${NAME}` expansion and the programs
// the agent starts see them over the inherited environment.

#include <map>
#include <string>

namespace GFAgent {

// Sets the variable; an empty value sets it empty. False for an empty name (logged).
bool SetEnvironmentVariable(const std::string& name, const std::string& value);
// The agent's value of the variable, else the process environment's; false when neither has it.
bool GetEnvironmentVariable(const std::string& name, std::string& value);
// Every variable the agent has set, for the programs it starts.
std::map<std::string, std::string> GetAgentEnvironment();
// Drops every variable the agent has set (tests).
void ClearAgentEnvironment();
// Replaces each "${NAME}" by the variable's value; an unknown name or an unclosed "${" stays as written.
std::string ExpandEnvironmentVariables(const std::string& text);

}  // namespace GFAgent
