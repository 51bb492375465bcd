#include "Options.h"

#include "Protocol.h"
#include "Publish.h"
#include "Text.h"

namespace lorvctl {

namespace {

// Within [low, high], read as parseDecimal reads: unlike the daemon's own
// option reader no sign, no trailing text and no wrap-around, so that a typo
// in a script fails loudly rather than talk to some other port.
bool readBounded(const std::string& text, int low, int high, int& out) {
  uint64_t value = 0;
  if (!parseDecimal(text, static_cast<uint64_t>(high), value) || value < static_cast<uint64_t>(low)) return false;
  out = static_cast<int>(value);
  return true;
}

// rest receives what follows the prefix, possibly nothing, and is left alone when there is no
// match. An s shorter than the prefix compares unequal, so --port without its = sign ends up as an
// unknown option.
bool startsWith(const std::string& s, const char* prefix, std::string& rest) {
  std::string p(prefix);
  if (s.compare(0, p.size(), p) != 0) return false;
  rest = s.substr(p.size());
  return true;
}

ParsedOptions failed(const std::string& why) {
  ParsedOptions r;
  r.ok = false;
  r.error = why;
  // The values are matched to the fields by position, so a field added in the middle of Options
  // shifts them. replyTimeout is not listed and takes its default from the struct.
  r.options = Options{kDefaultPort, 0, false, {}, {}, false};
  return r;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions r;
  r.ok = true;
  r.options = Options{kDefaultPort, 0, false, {}, {}, false};
  Options& o = r.options;

  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string value;
    if (a == "--") {
      ++i;
      break;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (startsWith(a, "--port=", value)) {
      if (!readBounded(value, 1, 65535, o.port)) {
        return failed("invalid port '" + value + "' (a number from 1 to 65535)");
      }
      o.portGiven = true;
    } else if (startsWith(a, "--socket=", value)) {
      if (value.empty()) return failed("--socket needs a PATH");
      o.socketPath = value;
    } else if (startsWith(a, "--wait=", value)) {
      if (!readBounded(value, 0, 86400, o.waitSeconds)) {
        return failed("invalid wait '" + value + "' (whole seconds from 0 to 86400)");
      }
    } else if (startsWith(a, "--timeout=", value)) {
      if (!readBounded(value, 0, 86400, o.replyTimeout)) {
        return failed("invalid timeout '" + value + "' (whole seconds from 0 to 86400)");
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return failed("unknown option '" + a + "'");
    } else {
      break;
    }
  }
  o.words.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (o.portGiven && !o.socketPath.empty()) return failed("--port and --socket exclude each other");
  if (o.help) return r;
  if (o.words.empty()) return failed("no command given");

  const std::string& cmd = o.words[0];
  if (cmd == "load" && o.words.size() == 3 && o.words[1] == "--replace") return r;
  if (cmd == "load" && (o.words.size() != 2 || o.words[1] == "--replace")) {
    return failed("load takes exactly one FILE (- for standard input), after --replace if given");
  }
  if (cmd == "dump" && o.words.size() != 1) return failed("dump takes no arguments");
  if (cmd == "metrics" && o.words.size() != 1) return failed("metrics takes no arguments");
  if (cmd == "why" && o.words.size() != 2) return failed("why takes exactly one ADDRESS");
  if (cmd == "publish") {
    PublishArgs publish;
    std::string why;
    if (!parsePublishArgs(o.words, publish, why)) return failed(why);
  }
  return r;
}

std::string usageText() {
  return "Usage: lorvctl [--port=N|--socket=PATH] [--wait=S] [--timeout=S] COMMAND [ARG...]\n"
         "       lorvctl [--port=N|--socket=PATH] [--wait=S] [--timeout=S] load [--replace] FILE|-\n"
         "       lorvctl [--port=N|--socket=PATH] [--wait=S] [--timeout=S] dump\n"
         "       lorvctl [--port=N|--socket=PATH] [--wait=S] [--timeout=S] metrics\n"
         "       lorvctl publish --etcd=URL[,URL...] [--etcd-prefix=KEY] [--etcd-cacert=FILE]\n"
         "               [--etcd-cert=FILE --etcd-key=FILE] [--etcd-user=NAME\n"
         "               --etcd-password-file=FILE] FILE|-\n"
         "\n"
         "Talks to the lorv daemon over its control socket /run/lorv/lorv.sock when\n"
         "that exists and may be opened, otherwise on 127.0.0.1 port 5341 (--port\n"
         "or --socket chooses). A change (load, allow, deny, clear, debug on|off)\n"
         "goes only to the control socket unless --port or --socket is given.\n"
         "COMMAND and its arguments are sent as one line,\n"
         "for example\n"
         "  lorvctl allow 00:1a:2b:3c:4d:5e boot1   lorvctl list   lorvctl stats 6\n"
         "(lorvctl help shows the daemon's commands).\n"
         "\n"
         "  load FILE  adds one allow-list entry per line, \"ADDRESS [TAG]\";\n"
         "             blank lines and lines starting with # are skipped\n"
         "  load --replace FILE\n"
         "             makes the allow-list exactly FILE's entries in one step;\n"
         "             with a rejected line nothing changes\n"
         "  dump       prints the allow-list in the form load reads\n"
         "  stale SECONDS\n"
         "             lists the entries that decided no request for SECONDS\n"
         "             or more, or none since lorv started\n"
         "  metrics    prints the daemon's counters in the Prometheus text format\n"
         "  why ADDRESS  says why lorv lets the device ADDRESS in or not: the entry\n"
         "             that decides, the verdict, what lorv saw from it (explain)\n"
         "  refused [N]  the N addresses refused most often since start (default 20)\n"
         "  publish FILE  makes the etcd prefix (default /lorv/allow/) hold exactly\n"
         "             the file's entries, read as load reads them; a file with a\n"
         "             rejected line publishes nothing\n"
         "\n"
         " --port=N          control port of the daemon (default 5341)\n"
         " --socket=PATH     control socket of the daemon (default /run/lorv/lorv.sock)\n"
         " --wait=SECONDS    keep trying to connect this long (default: try once)\n"
         " --timeout=SECONDS give up when no reply byte comes for this long\n"
         "                   (default 30; 0 waits for ever)\n"
         " --help            this text\n"
         "\n"
         "Exit status: 0 ok; 1 the daemon answered with an error (or load had\n"
         "rejected lines); 2 usage error, unreadable file, daemon not reachable,\n"
         "no reply in time, or a change refused for want of the control socket.\n";
}

}  // namespace lorvctl
