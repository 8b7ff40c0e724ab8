#include "qvacore/CmdLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The agent's own table of options.
void AddAgentOptions(QvaCore::CCmdLineParser& p) {
  p.AddStandard();
  p.AddOption('c', "qvc", "full path to the payload compiler binary");
  p.AddSwitch('d', "debug", "debug mode - prevents the program from forking on Unix");
  p.AddOption('p', "port", "the TCP port to listen on (default 4118)", QvaCore::CmdLineType::Number);
  p.AddOption('P', "password", "rescue mode - password for authentication in rescue mode");
  p.AddOption('H', "harden", "rescue mode - config harden agent option (1: enable, 0: disable)",
              QvaCore::CmdLineType::Number);
  p.AddSwitch(0, "longonly", "a switch without a short name");
}

struct Parsed {
  int rc;
  QvaCore::CCmdLineParser parser;
};

Parsed Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "/opt/qv/qv_agent");
  Parsed r{0, QvaCore::CCmdLineParser(static_cast<int>(args.size()), args.data())};
  AddAgentOptions(r.parser);
  r.rc = r.parser.Parse(false);
  return r;
}

TEST(CmdLine, AcceptedForms) {
  struct Case {
    std::vector<const char*> args;
    long port;  // -1: not given
    const char* qvc;
    bool debug;
  } cases[] = {
      {{}, -1, nullptr, false},
      {{"-p", "4119"}, 4119, nullptr, false},
      {{"-p4119", "-d"}, 4119, nullptr, true},
      {{"--port=70000"}, 70000, nullptr, false},
      {{"--port", "0", "--debug"}, 0, nullptr, true},
      {{"-c", "/usr/bin/qvc x", "-p", "-5"}, -5, "/usr/bin/qvc x", false},
      {{"--qvc=/a=b", "--longonly"}, -1, "/a=b", false},
  };
  for (const auto& c : cases) {
    Parsed r = Parse(c.args);
    ASSERT_EQ(r.rc, 0) << r.parser.GetError();
    long port = -1;
    EXPECT_EQ(r.parser.Found("port", &port), c.port != -1);
    EXPECT_EQ(port, c.port);
    std::string qvc;
    EXPECT_EQ(r.parser.Found("qvc", &qvc), c.qvc != nullptr);
    if (c.qvc) {
      EXPECT_EQ(qvc, c.qvc);
    }
    EXPECT_EQ(r.parser.Found("debug"), c.debug);
    EXPECT_FALSE(r.parser.Found("password"));
  }
  Parsed r = Parse({"-P", "secret", "-H", "1", "--longonly"});
  ASSERT_EQ(r.rc, 0);
  long harden = -1;
  EXPECT_TRUE(r.parser.Found("harden", &harden));
  EXPECT_EQ(harden, 1);
  EXPECT_TRUE(r.parser.Found("longonly"));
  std::string pw;
  EXPECT_TRUE(r.parser.Found("password", &pw));
  EXPECT_EQ(pw, "secret");
}

TEST(CmdLine, Rejected) {
  struct Case {
    std::vector<const char*> args;
    const char* error;
  } cases[] = {
      {{"-x"}, "Unknown option '-x'"},
      {{"--bogus"}, "Unknown option '--bogus'"},
      {{"-p"}, "Option '-p' requires a value."},
      {{"--qvc"}, "Option '--qvc' requires a value."},
      {{"-p", "12ab"}, "'12ab' is not a correct numeric value for option 'port'."},
      {{"--port="}, "'' is not a correct numeric value for option 'port'."},
      {{"stray"}, "Unexpected parameter 'stray'"},
      {{"-x", "--bogus", "-p", "a"}, "Unknown option '-x'"},  // the first fault of the line
  };
  for (const auto& c : cases) {
    Parsed r = Parse(c.args);
    EXPECT_EQ(r.rc, 1) << c.error;
    EXPECT_EQ(r.parser.GetError(), c.error);
  }
}

// BlankValues: in the program's own arguments (what /proc/PID/cmdline shows every user) the named
// option's values are NUL bytes however they were given, and nothing else changes; the parser still
// answers the value it read. Shown here with '_' for a NUL byte.
TEST(CmdLine, BlankValues) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
    int rc;
    std::string value = "pw";  // what the parser read for the password, on an accepted line
  } cases[] = {
      {{"-P", "pw"}, {"-P", "__"}, 0},
      {{"-Ppw"}, {"-P__"}, 0},
      {{"--password=pw"}, {"--password=__"}, 0},
      {{"--password", "pw"}, {"--password", "__"}, 0},
      {{"--pass", "pw"}, {"--pass", "__"}, 0},
      {{"-dPpw", "-p", "1"}, {"-dP__", "-p", "1"}, 0},
      {{"-P", "a1", "-P", "b2"}, {"-P", "__", "-P", "__"}, 0, "b2"},
      {{"-P", "-d"}, {"-P", "__"}, 0, "-d"},
      {{"-P", ""}, {"-P", ""}, 0, ""},
      // Refused lines: a parameter before (the parser moves it behind), a fault before or after, an
      // abbreviation of --port and --password with its value in the argument or the next one.
      {{"x", "-P", "pw"}, {"x", "-P", "__"}, 1},
      {{"--bogus", "-P", "pw"}, {"--bogus", "-P", "__"}, 1},
      {{"-P", "pw", "-p", "z"}, {"-P", "__", "-p", "z"}, 1},
      {{"--p=pw"}, {"--p=__"}, 1},
      {{"--p", "pw"}, {"--p", "__"}, 1},
      // Not the password: after "--", the value of another option, other options.
      {{"--", "-P", "pw"}, {"--", "-P", "pw"}, 1},
      {{"-c", "-P", "pw"}, {"-c", "-P", "pw"}, 1},
      {{"--qvc=-Ppw", "--port", "1"}, {"--qvc=-Ppw", "--port", "1"}, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> storage{"/opt/qv/qv_agent"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    QvaCore::CCmdLineParser parser(argc, argv.data());
    AddAgentOptions(parser);
    EXPECT_EQ(parser.Parse(false), c.rc) << c.args[0] << ": " << parser.GetError();
    parser.BlankValues({"password"}, argc, argv.data());
    std::vector<std::string> after;
    for (size_t i = 1; i < storage.size(); ++i) {
      std::string shown(argv[i], storage[i].size());
      for (char& ch : shown)
        if (ch == '\0') ch = '_';
      after.push_back(shown);
    }
    EXPECT_EQ(after, c.after) << c.args[0];
    std::string value;
    if (c.rc == 0 && parser.Found("password", &value)) {
      EXPECT_EQ(value, c.value) << c.args[0];
    }
  }
  // Another option's name blanks that option's value alone.
  std::string a = "/opt/qv/qv_agent", b = "-cqvc", d = "-Ppw";
  char* argv[] = {a.data(), b.data(), d.data(), nullptr};
  QvaCore::CCmdLineParser parser(3, argv);
  AddAgentOptions(parser);
  ASSERT_EQ(parser.Parse(false), 0);
  parser.BlankValues({"qvc"}, 3, argv);
  EXPECT_EQ(std::string(argv[1], 5), std::string("-c\0\0\0", 5));
  EXPECT_STREQ(argv[2], "-Ppw");
}

TEST(CmdLine, HelpParamsAndUsage) {
  EXPECT_EQ(Parse({"-d", "--help"}).rc, -1);

  const char* argv[] = {"tool", "-v", "in.xml", "a", "b"};
  QvaCore::CCmdLineParser p(5, argv);
  p.AddStandard();
  p.AddOption('o', "output", "output file", QvaCore::CmdLineType::String, QvaCore::CmdLine_Mandatory);
  p.AddParam("input", "input file", QvaCore::CmdLine_Mandatory);
  p.AddParam("more", "more files", QvaCore::CmdLine_Multiple);
  EXPECT_EQ(p.Parse(false), 1);
  EXPECT_EQ(p.GetError(), "The value for the option 'output' must be specified.");

  const char* argv2[] = {"tool", "-o", "x"};
  QvaCore::CCmdLineParser q(3, argv2);
  q.AddParam("input", "input file", QvaCore::CmdLine_Mandatory);
  q.AddOption('o', "output", "output file");
  EXPECT_EQ(q.Parse(false), 1);
  EXPECT_EQ(q.GetError(), "The required parameter 'input' was not specified.");

  const char* argv3[] = {"/bin/tool", "-o", "x", "in", "m1", "m2"};
  QvaCore::CCmdLineParser r(6, argv3);
  r.AddOption('o', "output", "output file");
  r.AddParam("input", "input file", QvaCore::CmdLine_Mandatory);
  r.AddParam("more", "more files", QvaCore::CmdLine_Multiple);
  ASSERT_EQ(r.Parse(false), 0);
  EXPECT_EQ(r.GetParams(), (std::vector<std::string>{"in", "m1", "m2"}));
  EXPECT_EQ(r.GetUsageString(),
            "Usage: tool [-o <str>] input [more...]\n"
            "  -o, --output=<str>  output file\n"
            "  input               input file\n"
            "  more                more files\n");
}

}  // namespace
