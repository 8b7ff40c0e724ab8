#pragma once
// Schema of the agent database (n.db): DatabaseInfo, AgentEvents and Settings.

namespace GFAgent {

extern const int sqlSchemaAgentVersion;
extern const char* const sqlSchemaAgent[];

}  // namespace GFAgent
