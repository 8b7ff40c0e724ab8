// Texts of the module's result codes.
#pragma once

// "unknown error" for 0 and for codes outside -10039 .. -10000.
const char* gf_error_string(int code);
