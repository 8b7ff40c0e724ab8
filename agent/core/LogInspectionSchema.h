#pragma once
// Schema of the log-inspection database (lca.db).

namespace GFAgent {

extern const int sqlSchemaLcaVersion;
extern const char* const sqlSchemaLca[];

}  // namespace GFAgent
