// Bob Jenkins' lookup3 hash. The module hashes network-order bytes with the big-endian variant
// (words read most significant byte first); the little-endian form exists so both share one body.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t hash_jenkins(const void* data, size_t len, uint32_t seed);
uint32_t hash_jenkins_little(const void* data, size_t len, uint32_t seed);
