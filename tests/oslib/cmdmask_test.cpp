// Tests of the password masking of command lines.
#include "cmdmask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Args = std::vector<std::string>;

TEST(MaskPasswordArgsTest, MasksTheWholeArgumentAfterDashP) {
  struct Case {
    Args in;
    Args out;
  } cases[] = {
      {{"isql", "-s", "h", "-u", "sys", "-p", "my secret pass", "-f", "x.sql"},
       {"isql", "-s", "h", "-u", "sys", "-p", "****", "-f", "x.sql"}},
      {{"isql", "-p", "Top Secret9"}, {"isql", "-p", "****"}},
      {{"prog", "-p", ""}, {"prog", "-p", "****"}},              // an empty password is one too
      {{"prog", "-p", "-p", "x"}, {"prog", "-p", "****", "x"}},  // a password that reads "-p"
      {{"prog", "-p", "a", "-p", "b"}, {"prog", "-p", "****", "-p", "****"}},
      {{"prog", "-p"}, {"prog", "-p"}},
      {{"prog", "-port", "20300", "-P", "keep", "-pass", "keep"},
       {"prog", "-port", "20300", "-P", "keep", "-pass", "keep"}},
      {{}, {}},
  };
  for (Case& c : cases) {
    Args args = c.in;
    MaskPasswordArgs(args);
    EXPECT_EQ(args, c.out) << JoinArgs(c.in);
  }
}

TEST(MaskCmdlineBytesTest, KeepsTheZeroBytesOfTheKernelsLayout) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"isql\0-p\0my secret pass\0-f\0x\0"s, "isql\0-p\0****\0-f\0x\0"s},
      {"isql\0-p\0cut pass"s, "isql\0-p\0****"s},
      {"isql\0-p\0\0"s, "isql\0-p\0****\0"s},
      {"a\0b\0"s, "a\0b\0"s},
      {"isql\0-p\0"s, "isql\0-p\0"s},
      {"isql\0-p"s, "isql\0-p"s},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskCmdlineBytes(c.in), c.out);
    // The quick test that lets a command line without a password skip the masking copy.
    EXPECT_EQ(HasPasswordArg(c.in), c.in != c.out);
  }
}

// Where only the joined text is left, the password runs up to the next option.
TEST(MaskCmdPasswordTest, MasksFromTheWordAfterDashPToTheNextOption) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"isql -s localhost -u sys -p manager -port 20300",
       "isql -s localhost -u sys -p **** -port 20300"},
      {"isql -p my secret pass -f x.sql", "isql -p **** -f x.sql"},
      {"isql -p Top Secret9", "isql -p ****"},
      {"prog -p", "prog -p"},
      {"prog -p  spaced", "prog -p  ****"},
      {"prog -p -p twice", "prog -p ****"},
      {"prog -p a -p b", "prog -p **** -p ****"},
      {"prog -P keep -pass keep", "prog -P keep -pass keep"},
      {"", ""},
  };
  for (const Case& c : cases) {
    char out[128];
    MaskCmdPassword(c.in, out, sizeof(out));
    EXPECT_STREQ(out, c.out) << c.in;
  }
  char small[8];
  MaskCmdPassword("a -p secret-long tail", small, sizeof(small));
  EXPECT_STREQ(small, "a -p **");
}

}  // namespace
