#pragma once
// The key of the encrypted databases.
//
// FIXED TEST KEY: until the machine-bound key library seals a generated key, every agent uses this
// one. It protects nothing; it only lets the encrypted databases be exercised end to end.

namespace GFAgent {

inline constexpr const char* kFixedTestDatabaseKey = "test-key-NOT-SECRET-23456789ABCD";

}  // namespace GFAgent
