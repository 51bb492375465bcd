// The lock annotations of Mutex.h as clang's analysis reads them: each case
// is a small function over the real headers, compiled with the flags of
// the checked build, and either compiles cleanly or fails with the finding
// named. Were the annotations to expand to nothing, or a Holder not to count
// as holding its mutex, the checked build would pass whatever the code did.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

struct Case {
  const char* name;
  const char* body;     // after the shared declarations below
  const char* finding;  // nullptr: compiles cleanly
};

const char kShared[] =
    "#include \"Mutex.h\"\n"
    "struct Guarded {\n"
    "  Mutex m{\"m\"};\n"
    "  Mutex other ACQUIRED_AFTER(m){\"other\"};\n"
    "  ConditionVar c{\"c\"};\n"
    "  int x GUARDED_BY(m) = 0;\n"
    "  int y GUARDED_BY(c) = 0;\n"
    "  void bump() REQUIRES(m) { ++x; }\n"
    "  void run();\n"
    "};\n";

const Case kCases[] = {
    {"written under a Holder", "void Guarded::run() { Mutex::Holder h(m); x = 1; bump(); }", nullptr},
    {"written with no lock", "void Guarded::run() { x = 1; }",
     "writing variable 'x' requires holding mutex 'm' exclusively"},
    {"read once the Holder's scope ended", "void Guarded::run() { { Mutex::Holder h(m); x = 1; } int v = x; (void)v; }",
     "reading variable 'x' requires holding mutex 'm'"},
    {"under the wrong mutex", "void Guarded::run() { Mutex::Holder h(other); x = 1; }",
     "writing variable 'x' requires holding mutex 'm' exclusively"},
    {"a function that needs the lock, called without it", "void Guarded::run() { bump(); }",
     "calling function 'bump' requires holding mutex 'm' exclusively"},
    {"guarded by a condition, under a Holder of it",
     "void Guarded::run() { Mutex::Holder h(c); while (y == 0) c.wait(); y = 0; }", nullptr},
    {"guarded by a condition, with no lock", "void Guarded::run() { y = 1; }",
     "writing variable 'y' requires holding mutex 'c' exclusively"},
    {"locked by hand and never unlocked", "void Guarded::run() { m.lock(); x = 1; }",
     "mutex 'm' is still held at the end of function"},
    {"locked and unlocked by hand", "void Guarded::run() { m.lock(); x = 1; m.unlock(); }", nullptr},
    {"two locks in their order", "void Guarded::run() { Mutex::Holder a(m); Mutex::Holder b(other); x = 1; }",
     nullptr},
    {"two locks against their order", "void Guarded::run() { Mutex::Holder b(other); Mutex::Holder a(m); x = 1; }",
     "mutex 'm' must be acquired before 'other'"},
};

// Compiles source as the checked build does; the compiler's output, and
// whether it succeeded.
bool compile(const std::string& source, std::string& output) {
  char dir[] = "/tmp/lorv-locks-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  const std::string file = std::string(dir) + "/case.cpp";
  std::ofstream(file) << source;
  const std::string command = "clang++ -std=c++17 -fsyntax-only -Wthread-safety -Wthread-safety-beta -Werror=thread-safety -I" +
                              std::string(LORV_SOURCE_DIR) + "/src/base " + file + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  output.clear();
  if (p != nullptr) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  }
  const int status = p != nullptr ? pclose(p) : -1;
  unlink(file.c_str());
  rmdir(dir);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LockAnnotations, TableOfCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string output;
    const bool clean = compile(std::string(kShared) + c.body + "\n", output);
    if (c.finding == nullptr) {
      EXPECT_TRUE(clean) << output;
      EXPECT_EQ(output, "");
    } else {
      EXPECT_FALSE(clean);
      EXPECT_NE(output.find(c.finding), std::string::npos) << output;
    }
  }
}

}  // namespace
