// Settings: what the command line asks of one run of the daemon, parsed
// once at the start and then only read. The parser ends the process itself
// for --copyright (status 0) and for every argument it refuses (status 1),
// as operators' scripts expect of the command line.
//
// Locking rule: a plain value; the Daemon keeps its own copy.
#ifndef LORV_SETTINGS_H
#define LORV_SETTINGS_H

#include <string>
#include <vector>

struct Settings {
  bool debug = false;
  bool daemon = false;  // fork away and log to syslog
  bool reverse = false;
  int port = 5341;
  int queueNum = 0;
  int minBuckets = 1571;
  std::string pidFile;  // empty: none
  // The control socket's path (empty: none), its group (empty: root only)
  // and whether the TCP port serves only the commands that change nothing.
  std::string socketPath;
  std::string socketGroup;
  bool portReadOnly = false;
  std::string statePath;  // empty keeps the allow-list in memory only
  // What all open transactions together may stage, in MiB: by default
  // enough for lorvctl load --replace of a list of several million entries.
  int stagingLimitMiB = 256;
  // Slots of each receive loop's table of askers (refused, explain); 0
  // records nothing.
  int refusedTable = 4096;
  // With endpoints, the list follows etcd's keys under etcdPrefix. The
  // user's password is read from etcdPasswordFile, never given here.
  std::vector<std::string> etcdEndpoints;
  std::string etcdPrefix = "/lorv/allow/";
  std::string etcdCaFile, etcdCertFile, etcdKeyFile;
  std::string etcdUser, etcdPasswordFile;

  // Reads argv strictly from left to right, a later option overriding an
  // earlier one; refuses a user other than root. --daemon opens syslog.
  static Settings parse(int argc, char** argv);
};

// Why the etcd options cannot be used together, or nullptr: endpoints that
// are not http:// or https://, a certificate without its key, a user
// without a password file, or etcd options without --etcd.
const char* etcdSettingsProblem(const Settings& s);

// "lorv: v2.3, ..." as logged at the start.
std::string versionBanner();
// The version banner and the usage text, on standard error.
void usage(int minBuckets);

#endif  // LORV_SETTINGS_H
