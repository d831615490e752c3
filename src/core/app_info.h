/*
 * Holds the program's name, organisation, version strings and single-instance key as compile-time
 * constants for its includers.
 */
#pragma once

namespace ostrel {

inline constexpr const char* APP_NAME = "Ostrel Control";
inline constexpr const char* ORG_NAME = "Ostrel";
inline constexpr const char* APP_VERSION = "5.1.0";
inline constexpr const char* APP_VERSION_DISPLAY = "V5.1";
inline constexpr const char* SINGLE_INSTANCE_KEY = "OstrelControlSingleInstance";

}  // namespace ostrel
