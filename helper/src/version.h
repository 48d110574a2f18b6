/* The release this build is, readable from C: the executable's entry answers the version
   before any C++ library is loaded. */
#ifndef VESPAROL_HELPER_VERSION_H
#define VESPAROL_HELPER_VERSION_H

#define VESPAROL_HELPER_VERSION "0.2.27"
#define VESPAROL_HELPER_VERSION_LONG VESPAROL_HELPER_VERSION " (d169d76)"
/* What `--version` prints. */
#define VESPAROL_HELPER_VERSION_TEXT "vesparol-helper " VESPAROL_HELPER_VERSION_LONG "\n"

#endif
