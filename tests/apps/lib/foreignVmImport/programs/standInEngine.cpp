/*
 * A stand-in for the host product's virtual-machine engine, which does not exist on this
 * platform. Run as the helper, it checks what the importer hands it, then behaves as the
 * fixture file "stand-in.fixture" beside the configuration says (the test puts that file
 * into the host helper bundle, so it arrives through the folder merge):
 *
 *    wait-ms N       run N milliseconds before writing the log
 *    ignore-term     survive SIGTERM
 *    require-disk    the configuration must attach a disk at ide0:0
 *    log TEXT        append the line TEXT to "torvan.log" (repeatable, in order)
 *    exit N          the exit status (default 0)
 *
 * Once its signals are set, it writes its process id into "stand-in.pid". Anything wrong
 * with its command line, configuration or fixture goes into "torvan.log" as
 * "stand-in error: ..." lines, with no verdict, and exit status 2.
 */
#include <errno.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

struct Fixture {
   long waitMs = 0;
   bool ignoreTerm = false;
   bool requireDisk = false;
   std::vector<std::string> lines;
   int exitCode = 0;
};

bool
IsFile(const std::string &path)
{
   struct stat info;
   return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

/* The configuration-file value: quoted, with "|XX" standing for one byte. */
bool
Unquote(const std::string &quoted, std::string *value)
{
   if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
      return false;
   }
   value->clear();
   for (size_t i = 1; i + 1 < quoted.size(); i++) {
      if (quoted[i] == '|' && i + 3 < quoted.size()) {
         *value += (char)strtol(quoted.substr(i + 1, 2).c_str(), NULL, 16);
         i += 2;
      } else {
         *value += quoted[i];
      }
   }
   return true;
}

void
ReadConfig(const std::string &path, std::map<std::string, std::string> *entries,
           std::vector<std::string> *errors)
{
   std::ifstream in(path);
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') {
         continue;
      }
      size_t equals = line.find(" = ");
      std::string value;
      if (equals == std::string::npos || !Unquote(line.substr(equals + 3), &value)) {
         errors->push_back("malformed configuration line '" + line + "'");
         continue;
      }
      (*entries)[line.substr(0, equals)] = value;
   }
}

void
ReadFixture(const std::string &path, Fixture *fixture, std::vector<std::string> *errors)
{
   std::ifstream in(path);
   if (!in) {
      errors->push_back("no fixture " + path);
      return;
   }
   std::string line;
   while (std::getline(in, line)) {
      std::string word = line.substr(0, line.find(' '));
      std::string rest = line.size() > word.size() ? line.substr(word.size() + 1) : "";
      if (word == "wait-ms") {
         fixture->waitMs = atol(rest.c_str());
      } else if (word == "ignore-term") {
         fixture->ignoreTerm = true;
      } else if (word == "require-disk") {
         fixture->requireDisk = true;
      } else if (word == "log") {
         fixture->lines.push_back(rest);
      } else if (word == "exit") {
         fixture->exitCode = atoi(rest.c_str());
      } else if (!word.empty()) {
         errors->push_back("unknown fixture line '" + line + "'");
      }
   }
}

void
CheckDevices(const std::map<std::string, std::string> &config, const Fixture &fixture,
             std::vector<std::string> *errors)
{
   auto value = [&](const std::string &key) {
      auto found = config.find(key);
      return found != config.end() ? found->second : std::string();
   };
   if (value("ide0:1.present") != "TRUE" || value("ide0:1.deviceType") != "cdrom-image") {
      errors->push_back("no tools disc at ide0:1");
   } else if (!IsFile(value("ide0:1.fileName"))) {
      errors->push_back("tools disc '" + value("ide0:1.fileName") + "' does not exist");
   }
   bool hasDisk = value("ide0:0.present") == "TRUE";
   if (fixture.requireDisk && !hasDisk) {
      errors->push_back("no disk at ide0:0");
   }
   if (hasDisk) {
      const std::string disk = value("ide0:0.fileName");
      if (disk.empty() || disk[0] != '/' || !IsFile(disk)) {
         errors->push_back("disk '" + disk + "' does not exist");
      }
   }
}

void
SleepMs(long ms)
{
   if (ms <= 0) {
      return;
   }
   struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
   while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
   }
}

}  // namespace

int
main(int argc, char **argv)
{
   std::vector<std::string> errors;
   const char *suffix = "/importer.tvx";
   if (argc != 4 || strcmp(argv[0], "torvan-tvx") != 0 || strcmp(argv[1], "-x") != 0 ||
       strcmp(argv[2], "-q") != 0 || strlen(argv[3]) <= strlen(suffix) ||
       strcmp(argv[3] + strlen(argv[3]) - strlen(suffix), suffix) != 0) {
      fprintf(stderr, "stand-in engine: unexpected command line\n");
      for (int i = 0; i < argc; i++) {
         fprintf(stderr, "  argv[%d] = '%s'\n", i, argv[i]);
      }
      return 2;
   }
   const std::string config = argv[3];
   const std::string dir = config.substr(0, config.size() - strlen(suffix));

   Fixture fixture;
   ReadFixture(dir + "/stand-in.fixture", &fixture, &errors);
   if (fixture.ignoreTerm) {
      signal(SIGTERM, SIG_IGN);
   }
   /* Only now: a test that stops the helper waits for this file. */
   std::ofstream(dir + "/stand-in.pid") << getpid() << "\n";
   std::map<std::string, std::string> entries;
   if (!IsFile(config)) {
      errors.push_back("no configuration " + config);
   } else {
      ReadConfig(config, &entries, &errors);
      CheckDevices(entries, fixture, &errors);
   }

   SleepMs(fixture.waitMs);

   std::ofstream log(dir + "/torvan.log", std::ios::app);
   if (!errors.empty()) {
      for (const std::string &error : errors) {
         log << "stand-in error: " << error << "\n";
      }
      return 2;
   }
   for (const std::string &line : fixture.lines) {
      log << line << "\n";
   }
   return fixture.exitCode;
}
