// Version of the filter module.
#pragma once

#define QVA_VERSION_TEXT "9.0.0.5505"

enum {
    QVA_VERSION_MAJOR = 9,
    QVA_VERSION_MINOR = 0,
    QVA_VERSION_PATCH = 0,
    QVA_VERSION_BUILD = 5505,
};
