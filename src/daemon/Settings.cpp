#include "Settings.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "ControlSocketFile.h"
#include "Log.h"
#include "Text.h"

namespace {

const char kVersionMajor[] = "2";
const char kVersionMinor[] = "3";
const char kBuildStamp[] = "Mon Feb 27 11:23:33 MST 2012";

const char kCopyright[] =
    "Copyright (C) 2012-2026 The lorv authors.\n"
    "This program is free software; you can redistribute it and/or modify it\n"
    "under the terms of the GNU General Public License as published by the\n"
    "Free Software Foundation; either version 2 of the License, or (at your\n"
    "option) any later version. It comes WITHOUT ANY WARRANTY; see the GNU\n"
    "General Public License (the file LICENSE) for details.";

// The largest --staging-limit, in MiB (a TiB).
const int kMaxStagingLimitMiB = 1 << 20;
// The largest --refused-table: 88 MiB per receive loop (a 64-byte slot and
// its share of its bucket of 8, 24 bytes).
const int kMaxRefusedTable = 1 << 20;

// Leading white space, optional sign, decimal digits; saturates at the 64-bit
// limits and keeps the low 32 bits, as operators' scripts have come to expect.
int readNumber(const char* text) { return parseLow32(text).value; }

// The argument must be longer than the prefix: a bare "--pid=" does not match, falls through to
// the last branch of parse() and ends the run with the usage text.
bool hasValueAfter(const char* arg, const char* prefix) {
  size_t n = strlen(prefix);
  return strlen(arg) > n && strncmp(arg, prefix, n) == 0;
}

// "a,b,,c" -> a, b, c: an empty piece names nothing.
std::vector<std::string> splitEndpoints(const char* text) {
  std::vector<std::string> out;
  std::string piece;
  // The terminating NUL is handled like a comma before the loop ends, so the last piece is kept
  // too. A text of commas alone gives an empty list, which counts as no --etcd.
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
      if (*p == '\0') break;
    } else {
      piece += *p;
    }
  }
  return out;
}

// A string shorter than the prefix is compared whole and so does not match; no length test is
// needed.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

}  // namespace

// Returns the text of the first broken rule, or null when the settings fit together. The texts are
// literals, so the caller frees nothing.
const char* etcdSettingsProblem(const Settings& s) {
  // The prefix has a default, so it counts as given when it differs from that. A new default must
  // be changed here and in usage() as well, or a run without etcd options would be told that it
  // needs --etcd.
  const bool anyEtcd = !s.etcdCaFile.empty() || !s.etcdCertFile.empty() || !s.etcdKeyFile.empty() ||
                       !s.etcdUser.empty() || !s.etcdPasswordFile.empty() || s.etcdPrefix != "/lorv/allow/";
  if (s.etcdEndpoints.empty()) return anyEtcd ? "The --etcd-* options need --etcd." : nullptr;
  for (const std::string& e : s.etcdEndpoints) {
    // Looks at the scheme alone, in lower case. An endpoint that is unusable for another reason
    // makes EtcdPart::start() fail instead.
    if (!startsWith(e, "http://") && !startsWith(e, "https://"))
      return "Invalid etcd endpoint given (use http://host:port or https://host:port).";
  }
  // True when exactly one of the two is given; both or neither pass. The user and password file
  // below follow the same pattern.
  if (s.etcdCertFile.empty() != s.etcdKeyFile.empty()) return "--etcd-cert and --etcd-key go together.";
  if (s.etcdUser.empty() != s.etcdPasswordFile.empty()) return "--etcd-user needs --etcd-password-file.";
  return nullptr;
}

std::string versionBanner() {
  char banner[1024];
  snprintf(banner, sizeof banner, "lorv: v%s.%s, %s", kVersionMajor, kVersionMinor, kBuildStamp);
  return banner;
}

void usage(int minBuckets) {
  fprintf(stderr,
          "%s\n"
          "Usage: lorv [--debug] [--daemon] [--pid=<fname>] [--port=<port>]\n"
          "            [--queue-num=<q>] [--buckets=<b>] [--staging-limit=<m>]\n"
          "            [--socket=<path>] [--socket-group=<g>] [--port-readonly]\n"
          "            [--state=<f>] [--etcd=<urls>] [--etcd-prefix=<key>]\n"
          "            [--etcd-cacert=<f>] [--etcd-cert=<f>] [--etcd-key=<f>]\n"
          "            [--etcd-user=<u> --etcd-password-file=<f>]\n"
          "            [--refused-table=<n>]\n"
          "\n"
          " --debug         Logs debugging information\n"
          " --daemon        Starts as a daemon, logs to syslog (without this\n"
          "                   option, logging is sent to stderr)\n"
          " --pid=<f>       Create a pid file with the filename <f>\n"
          " --port=<p>      Use specified port; default: %d\n"
          " --reverse       Deny access to allowed endpoints (used when running\n"
          "                 lorv on the INPUT chain to prevent allowed endpoints\n"
          "                 from reaching the onboard DHCP server).\n"
          " --queue-num=<q> Use specified NFQUEUE queue number; default: %d\n"
          " --buckets=<b>   Use specified minimum number of initial buckets\n"
          "                 in the hash table (default: %d)\n"
          " --socket=<path> Also serve the control protocol on a Unix socket\n"
          "                 at <path>, mode 0600 (default: none)\n"
          " --socket-group=<g> Give the socket to group <g> (a name or a\n"
          "                 number) with mode 0660\n"
          " --port-readonly Serve only the commands that change nothing (ping,\n"
          "                 help, list, stats, counters, debug without an\n"
          "                 argument) on the TCP port; changes go through the\n"
          "                 socket\n"
          " --state=<f>     Keep the allow-list in the state file <f>: loaded at\n"
          "                 start, every change on disk before its ok\n"
          " --staging-limit=<m> Let all open transactions together stage at most\n"
          "                 <m> MiB of changes; default: %d\n"
          " --etcd=<urls>   Follow the list kept in etcd: the endpoints of one\n"
          "                 cluster, http:// or https://, separated by commas;\n"
          "                 the control ports then refuse changes\n"
          " --etcd-prefix=<key> The keys of the list; default: /lorv/allow/\n"
          " --etcd-cacert=<f> Verify etcd's certificates with the CA in <f>\n"
          " --etcd-cert=<f> Present the client certificate in <f> to etcd\n"
          " --etcd-key=<f>  The key of that certificate\n"
          " --etcd-user=<u> Authenticate to etcd as user <u>\n"
          " --etcd-password-file=<f> Read that user's password from <f>\n"
          " --refused-table=<n> Remember the <n> heaviest askers of each\n"
          "                 receive loop for refused and explain (0: none);\n"
          "                 default: %d\n"
          " --copyright     To show copyright information\n",
          versionBanner().c_str(), 5341, 0, minBuckets, Settings().stagingLimitMiB, Settings().refusedTable);
}

Settings Settings::parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--debug") == 0) {
      s.debug = true;
    } else if (strcmp(arg, "--daemon") == 0) {
      s.daemon = true;
      openlog("lorv", LOG_PID, LOG_LOCAL3);
    } else if (strcmp(arg, "--copyright") == 0) {
      fprintf(stderr, "%s\n%s\n", versionBanner().c_str(), kCopyright);
      exit(0);
    } else if (hasValueAfter(arg, "--pid=")) {
      s.pidFile = arg + 6;
    } else if (hasValueAfter(arg, "--state=")) {
      s.statePath = arg + 8;
    } else if (hasValueAfter(arg, "--queue-num=")) {
      s.queueNum = readNumber(arg + 12);
      if (static_cast<unsigned>(s.queueNum) > 65535u) {
        fprintf(stderr, "Invalid queue number given (%d).\n", s.queueNum);
        usage(s.minBuckets);
        exit(1);
      }
    } else if (hasValueAfter(arg, "--buckets=")) {
      s.minBuckets = readNumber(arg + 10);
    } else if (hasValueAfter(arg, "--staging-limit=")) {
      s.stagingLimitMiB = readNumber(arg + 16);
      if (s.stagingLimitMiB < 1 || s.stagingLimitMiB > kMaxStagingLimitMiB) {
        fprintf(stderr, "Invalid staging limit given (%d).\n", s.stagingLimitMiB);
        usage(s.minBuckets);
        exit(1);
      }
    } else if (hasValueAfter(arg, "--refused-table=")) {
      s.refusedTable = readNumber(arg + 16);
      if (s.refusedTable < 0 || s.refusedTable > kMaxRefusedTable) {
        fprintf(stderr, "Invalid refused table size given (%d).\n", s.refusedTable);
        usage(s.minBuckets);
        exit(1);
      }
    } else if (hasValueAfter(arg, "--port=")) {
      s.port = readNumber(arg + 7);
      if (s.port < 1 || s.port > 65535) {
        fprintf(stderr, "Invalid port number given (%d).\n", s.port);
        usage(s.minBuckets);
        exit(1);
      }
    } else if (strcmp(arg, "--reverse") == 0) {
      s.reverse = true;
    } else if (hasValueAfter(arg, "--socket=")) {
      s.socketPath = arg + 9;
    } else if (hasValueAfter(arg, "--socket-group=")) {
      s.socketGroup = arg + 15;
    } else if (strcmp(arg, "--port-readonly") == 0) {
      s.portReadOnly = true;
    } else if (hasValueAfter(arg, "--etcd=")) {
      s.etcdEndpoints = splitEndpoints(arg + 7);
    } else if (hasValueAfter(arg, "--etcd-prefix=")) {
      s.etcdPrefix = arg + 14;
    } else if (hasValueAfter(arg, "--etcd-cacert=")) {
      s.etcdCaFile = arg + 14;
    } else if (hasValueAfter(arg, "--etcd-cert=")) {
      s.etcdCertFile = arg + 12;
    } else if (hasValueAfter(arg, "--etcd-key=")) {
      s.etcdKeyFile = arg + 11;
    } else if (hasValueAfter(arg, "--etcd-user=")) {
      s.etcdUser = arg + 12;
    } else if (hasValueAfter(arg, "--etcd-password-file=")) {
      s.etcdPasswordFile = arg + 21;
    } else {
      usage(s.minBuckets);
      exit(1);
    }
  }

  if (!s.socketGroup.empty()) {
    gid_t gid;
    if (s.socketPath.empty()) {
      fprintf(stderr, "--socket-group needs --socket.\n");
      usage(s.minBuckets);
      exit(1);
    }
    if (!ControlSocketFile::resolveGroup(s.socketGroup, gid)) {
      fprintf(stderr, "Unknown socket group given (%s).\n", s.socketGroup.c_str());
      exit(1);
    }
  }

  const char* etcdProblem = etcdSettingsProblem(s);
  if (etcdProblem != nullptr) {
    fprintf(stderr, "%s\n", etcdProblem);
    usage(s.minBuckets);
    exit(1);
  }

  if (getuid() != 0) {
    // Standard error even with --daemon: nobody looks in syslog for it.
    logMessage("lorv must be run as root");
    exit(1);
  }
  return s;
}
