#pragma once
// Schema of the integrity database (si.db): a null-terminated list of scripts and the target version.

namespace GFAgent {

extern const int sqlSchemaSiVersion;
extern const char* const sqlSchemaSi[];

}  // namespace GFAgent
