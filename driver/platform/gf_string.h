// Bounded string helpers and formatting of the filter module.
#pragma once

#include <cstdarg>
#include <cstddef>

int gf_string_compare(const char* a, const char* b, size_t n);
size_t gf_string_length(const char* s, size_t max);
// Copies min(length, src_max - 1) bytes of src and a NUL into dst; GF_ERR_NOSPACE when they do not
// fit dst_size (nothing is written then).
int gf_string_copy(char* dst, size_t dst_size, const char* src, size_t src_max);
int gf_snprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int gf_vsnprintf(char* buf, size_t size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));
