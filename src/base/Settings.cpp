/*
 * Defines the process-wide settings with the values they hold until other code assigns them; only
 * debug is atomic.
 */
#include "LORV.h"

namespace lorv {

std::atomic<bool> debug{false};
bool daemon = false;
bool reverse = false;
int port = 5341;
int queueNum = 0;
int minBuckets = 1571;
std::string pidFile;
std::string socketPath;
std::string socketGroup;
bool portReadOnly = false;
std::string statePath;
std::string versionBanner;
std::string copyrightBanner;

}  // namespace lorv
