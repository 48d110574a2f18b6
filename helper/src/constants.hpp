#pragma once

#include "src/version.h"

// Values that the workspace, the desktop and people see: defined once, spelled exactly.
namespace vesparol_helper::constants {

inline constexpr const char* kVersion = VESPAROL_HELPER_VERSION;
inline constexpr const char* kVersionLong = VESPAROL_HELPER_VERSION_LONG;
inline constexpr const char* kOs = "macos";
inline constexpr const char* kArch = "x86_64";
inline constexpr const char* kUserAgent = "VesparolHelper/" VESPAROL_HELPER_VERSION;
// The updater's downloads of release files.
inline constexpr const char* kUpdaterUserAgent = "vesparol-helper/" VESPAROL_HELPER_VERSION;

inline constexpr const char* kHomeEnv = "VESPAROL_HELPER_HOME";
inline constexpr const char* kSecretStoreEnv = "VESPAROL_HELPER_SECRET_STORE";
inline constexpr const char* kServiceEnv = "VESPAROL_HELPER_SERVICE";

inline constexpr const char* kAppSupport = "Library/Application Support";
inline constexpr const char* kHomeFolderName = "vesparol-helper";
inline constexpr const char* kDesktopAppFolder = "com.vesparol.desktop";
inline constexpr const char* kKeychainService = "com.vesparol.helper";

// The service's default workspace, named in the hint for an empty address.
inline constexpr const char* kExampleWorkspace = "https://acme.vesparol.com";

}  // namespace vesparol_helper::constants
