#include "Publish.h"

#include <errno.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "Commands.h"
#include "EtcdBatches.h"
#include "EtcdEntry.h"
#include "EtcdLock.h"
#include "LoadFile.h"

namespace lorvctl {

namespace {

// A string shorter than the prefix simply compares unequal. rest is written only on a match and
// may then be empty, as for "--etcd=".
bool startsWith(const std::string& s, const char* prefix, std::string& rest) {
  const size_t n = strlen(prefix);
  if (s.compare(0, n, prefix) != 0) return false;
  rest = s.substr(n);
  return true;
}

// Empty items are dropped: "a,,b," gives a and b, and "," gives an empty list, which the caller
// reports as a missing URL.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

bool readText(const std::string& file, std::string& text, std::string& why) {
  if (file == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    why = strerror(errno);
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    why = "read error";
    return false;
  }
  return true;
}

}  // namespace

bool parsePublishArgs(const std::vector<std::string>& words, PublishArgs& out, std::string& why) {
  std::vector<std::string> files;
  // Word 0 is the command itself. Options may stand before or after FILE, and a repeated one
  // replaces the earlier value.
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string& a = words[i];
    std::string v;
    if (startsWith(a, "--etcd=", v)) {
      out.etcd.endpoints = splitCommas(v);
      if (out.etcd.endpoints.empty()) {
        why = "--etcd needs URL[,URL...]";
        return false;
      }
      for (const std::string& e : out.etcd.endpoints)
        if (e.compare(0, 7, "http://") != 0 && e.compare(0, 8, "https://") != 0) {
          why = "etcd endpoint '" + e + "' is neither http:// nor https://";
          return false;
        }
    } else if (startsWith(a, "--etcd-prefix=", v)) {
      // Every key begins with the empty string, and keys found under the prefix but absent from
      // the file get deleted, so an empty prefix would put unrelated keys at stake.
      if (v.empty()) {
        why = "--etcd-prefix needs a KEY";
        return false;
      }
      out.prefix = v;
    } else if (startsWith(a, "--etcd-cacert=", v)) {
      out.etcd.caFile = v;
    } else if (startsWith(a, "--etcd-cert=", v)) {
      out.etcd.certFile = v;
    } else if (startsWith(a, "--etcd-key=", v)) {
      out.etcd.keyFile = v;
    } else if (startsWith(a, "--etcd-user=", v)) {
      out.etcd.user = v;
    } else if (startsWith(a, "--etcd-password-file=", v)) {
      out.etcd.passwordFile = v;
    } else if (a.size() > 1 && a[0] == '-') {
      why = "unknown publish option '" + a + "'";
      return false;
    } else {
      // A lone "-" lands here too, since the option test above wants more than one character.
      files.push_back(a);
    }
  }
  if (out.etcd.endpoints.empty()) {
    why = "publish needs --etcd=URL[,URL...]";
    return false;
  }
  if (files.size() != 1) {
    why = "publish takes exactly one FILE (- for standard input)";
    return false;
  }
  // Unequal emptiness means exactly one of the two was given; both or neither is fine.
  if (out.etcd.certFile.empty() != out.etcd.keyFile.empty()) {
    why = "--etcd-cert and --etcd-key go together";
    return false;
  }
  if (out.etcd.user.empty() != out.etcd.passwordFile.empty()) {
    why = "--etcd-user needs --etcd-password-file (the password is never given on the command line)";
    return false;
  }
  out.file = files[0];
  return true;
}

// Goes over the text twice. The first pass only decides whether it is a list at all and gives up
// at the first bad line; the second gathers every reject, so that one run shows them all.
PublishFile readPublishFile(const std::string& text, const std::string& prefix) {
  PublishFile r;
  InputChecker checker;
  checker.feed(text.data(), text.size());
  checker.finish();
  if (checker.badLine() != 0) {
    r.badLine = checker.badLine();
    r.badWhy = checker.why();
    return r;
  }
  LineSplitter lines;
  // The unnamed flag marks an overlong line; the checker has already turned such input away.
  auto line = [&](int lineNo, std::string_view s, bool) {
    LoadLine l = parseLoadLine(s);
    if (l.kind == LoadLine::SKIP) return;
    if (l.kind == LoadLine::REJECT) {
      r.rejects.push_back({lineNo, l.error});
      return;
    }
    // "allow ADDRESS [TAG]": the address in the list's form is the key, the
    // tag the value; the follower's own check then decides.
    std::string words = l.command.substr(strlen("allow "));
    // parseLoadLine leaves single spaces and at most two words, so the first space is the only
    // one: "0a boot1" splits into "0a" and "boot1", while "0a" alone gives an empty tag.
    size_t space = words.find(' ');
    std::string address = words.substr(0, space);
    std::string tag = space == std::string::npos ? std::string() : words.substr(space + 1);
    std::string key;
    try {
      // parseLoadLine does not check the address, so "zz:zz" gets this far; the exception turns it
      // into a reject of its own line.
      key = lorv::etcdKeyOf(prefix, HwAddr(address));
    } catch (const std::exception& e) {
      r.rejects.push_back({lineNo, e.what()});
      return;
    }
    lorv::EtcdEntry e = lorv::parseEtcdEntry(prefix, key, tag);
    if (!e.ok) {
      r.rejects.push_back({lineNo, e.why});
      return;
    }
    r.entries[key] = tag;
  };
  lines.feed(text.data(), text.size(), line);
  // Hands out a last line that has no line feed.
  lines.finish(line);
  return r;
}

// With want {a:1, b:2} and have {b:3, c:4} this puts a (added), puts b (changed) and deletes c
// (removed). All puts come before the deletes.
PublishChanges publishChanges(const std::map<std::string, std::string>& want,
                              const std::map<std::string, std::string>& have) {
  PublishChanges c;
  for (const auto& w : want) {
    auto h = have.find(w.first);
    // Skipping equal pairs is what lets a broken-off publish be run again: what already went
    // through yields no operation.
    if (h != have.end() && h->second == w.second) continue;
    lorv::EtcdOp op;
    op.key = w.first;
    op.value = w.second;
    c.ops.push_back(std::move(op));
    ++(h == have.end() ? c.added : c.changed);
  }
  for (const auto& h : have) {
    if (want.count(h.first)) continue;
    lorv::EtcdOp op;
    op.isDelete = true;
    op.key = h.first;
    c.ops.push_back(std::move(op));
    ++c.removed;
  }
  return c;
}

std::string publishLockName(const std::string& prefix) {
  std::string base = prefix;
  if (!base.empty() && base.back() == '/') base.pop_back();
  // "/lorv/allow" + ".lock" would be under "/lorv/allow" itself.
  if (base.compare(0, prefix.size(), prefix) == 0) base = lorv::etcdPrefixEnd(prefix);
  return base + ".lock";
}

namespace {

// A publisher that dies frees the lock within this many seconds; one that
// ends frees it at once.
const int64_t kLockSeconds = 10;

// Every key of the prefix changed at or before revision: the condition
// that nothing else wrote to it since.
lorv::EtcdCompare unchangedSince(const std::string& prefix, int64_t revision) {
  lorv::EtcdCompare c;
  c.target = lorv::EtcdCompare::kMod;
  c.result = lorv::EtcdCompare::kLess;
  c.key = prefix;
  c.rangeEnd = lorv::etcdPrefixEnd(prefix);
  c.revision = revision + 1;
  return c;
}

}  // namespace

int runPublish(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
  PublishArgs args;
  std::string why;
  if (!parsePublishArgs(words, args, why)) {
    err << "lorvctl: " << why << '\n';
    return EXIT_TROUBLE;
  }
  const std::string shownName = args.file == "-" ? "<stdin>" : args.file;
  std::string text;
  if (!readText(args.file, text, why)) {
    err << "lorvctl: cannot read " << shownName << ": " << why << '\n';
    return EXIT_TROUBLE;
  }
  PublishFile file = readPublishFile(text, args.prefix);
  text = std::string();
  if (file.badLine != 0) {
    err << shownName << ':' << file.badLine << ": " << file.badWhy << '\n'
        << "lorvctl: " << shownName << " is not an allow-list file; nothing was published\n";
    return EXIT_TROUBLE;
  }
  if (!file.rejects.empty()) {
    for (const PublishReject& r : file.rejects) err << shownName << ':' << r.lineNo << ": " << r.error << '\n';
    err << "lorvctl: " << file.rejects.size() << (file.rejects.size() == 1 ? " line" : " lines")
        << " rejected; nothing was published\n";
    return EXIT_REFUSED;
  }
  size_t done = 0;
  PublishChanges changes;
  try {
    lorv::EtcdClient client(args.etcd);
    std::map<std::string, std::string> have;
    int64_t revision =
        client.readAll(args.prefix, lorv::etcdPrefixEnd(args.prefix), 10000, [&](lorv::EtcdRangePage& p) {
          for (lorv::EtcdKeyValue& kv : p.kvs) have.emplace(std::move(kv.key), std::move(kv.value));
        }, /*anyOrder=*/true);
    changes = publishChanges(file.entries, have);
    have.clear();
    // Nothing to write costs no lock (and no revision). The lock comes
    // after the read: a publish that wrote in between fails the first
    // transaction's compare.
    lorv::EtcdLock lock(client, publishLockName(args.prefix), kLockSeconds);
    if (!changes.ops.empty() && !lock.tryAcquire()) {
      err << "lorvctl: another publish to " << args.prefix
          << " is under way; nothing was published; publish again once it is done\n";
      return EXIT_REFUSED;
    }
    for (const std::vector<lorv::EtcdOp>& batch : lorv::etcdBatches(std::move(changes.ops))) {
      bool held = lock.keepAlive();
      lorv::EtcdTxnResult t;
      if (held) t = client.txnIf({lock.owned(), unchangedSince(args.prefix, revision)}, batch);
      if (!held || (!t.succeeded && !lock.stillOwned())) {
        err << "lorvctl: the publish lock on " << args.prefix << " ran out (etcd out of reach for "
            << kLockSeconds << " s) after " << done << " of the changes; nothing more was written; publish again\n";
        return EXIT_REFUSED;
      }
      if (!t.succeeded) {
        err << "lorvctl: another publish changed " << args.prefix << " after " << done
            << " of the changes; nothing more was written; publish again\n";
        return EXIT_REFUSED;
      }
      revision = t.revision;
      done += batch.size();
    }
    // The compares see every put of others, not their deletes: the prefix
    // as the last transaction left it must hold as many keys as the file.
    if (done > 0) {
      const int64_t held = client.range(args.prefix, lorv::etcdPrefixEnd(args.prefix), 1, revision).count;
      if (held != static_cast<int64_t>(file.entries.size())) {
        err << "lorvctl: another publish changed " << args.prefix << ": it held " << held << " keys, not "
            << file.entries.size() << ", when the last of the changes was made; publish again\n";
        return EXIT_REFUSED;
      }
    }
  } catch (const std::exception& e) {
    err << "lorvctl: " << e.what() << '\n';
    if (done > 0)
      err << "lorvctl: " << done << " of the changes were made before that; publish again to finish\n";
    else
      err << "lorvctl: nothing was published\n";
    return EXIT_TROUBLE;
  }
  out << "published " << file.entries.size() << (file.entries.size() == 1 ? " entry" : " entries")
      << " from " << shownName << " to " << args.prefix << ": " << changes.added << " added, "
      << changes.changed << " changed, " << changes.removed << " removed\n";
  return EXIT_OK;
}

}  // namespace lorvctl
