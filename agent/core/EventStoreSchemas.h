#pragma once
// Schemas of the anti-malware (am.db) and URL-rating (nvs.db) event stores.

namespace GFAgent {

extern const int sqlSchemaAmVersion;
extern const char* const sqlSchemaAm[];
extern const int sqlSchemaNvsVersion;
extern const char* const sqlSchemaNvs[];

}  // namespace GFAgent
