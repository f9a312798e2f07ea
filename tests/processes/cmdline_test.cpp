// Command lines, interpreter lines for batch files and shell commands, and
// environment blocks, as exact strings. Pure text work: these tests also run
// in the native sanitizer build.
#include <cstring>
#include <string>
#include <vector>

#include "kiv_test.h"
#include "processes/cmdline.h"

namespace {

using kiv_test::PoolTest;
using kiv_test::printable;

// The interpreter for most cases. It is passed in explicitly, so the results do not depend on the
// COMSPEC of the machine.
constexpr const char *kCmd = "C:\\Windows\\system32\\cmd.exe";

class CmdlineTest : public PoolTest {
protected:
    // Builds the line for progname and the arguments (args[0] is added).
    kiv_status_t build(const char *progname, std::vector<const char *> args, kiv_int32_t type,
                       const char *comspec = kCmd) {
        // The vector is a copy, so the program name and the closing null can be added without
        // touching the table it came from.
        args.insert(args.begin(), progname);
        args.push_back(nullptr);
        return kiv::build_command_line(&cmd, progname, args.data(), type, comspec, pool);
    }
    // Reused by each build in a test, so a result has to be checked before the next call.
    kiv::CommandLine cmd;
};

// The arguments are given without the program name, which build() puts in front.
struct Case {
    const char *name;
    const char *progname;
    std::vector<const char *> args;
    kiv_int32_t type;
    const char *line;
    const char *program;  // expected program name; "(null)" for none
};

TEST_F(CmdlineTest, ProgramsGetArgumentsTheRunTimeSplitsBack) {
    const char *prog = "C:\\bin\\prog.exe";
    const Case cases[] = {
        {"documented example",
         "c:\\Program Files\\x.exe",
         {"a", "b c", ""},
         KIV_PROGRAM,
         "\"c:\\Program Files\\x.exe\" a \"b c\" \"\"",
         "c:\\Program Files\\x.exe"},
        {"an embedded quote no longer splits",
         prog,
         {"a\"b", "c d"},
         KIV_PROGRAM,
         "C:\\bin\\prog.exe \"a\\\"b\" \"c d\"",
         prog},
        {"a trailing backslash no longer swallows the next argument",
         prog,
         {"C:\\a b\\", "next"},
         KIV_PROGRAM,
         "C:\\bin\\prog.exe \"C:\\a b\\\\\" next",
         prog},
        {"backslashes before a quote double and escape it",
         prog,
         {"a\\\"b", "x\\\\\"\""},
         KIV_PROGRAM,
         "C:\\bin\\prog.exe \"a\\\\\\\"b\" \"x\\\\\\\\\\\"\\\"\"",
         prog},
        {"backslashes without quotes are copied",
         prog,
         {"C:\\dir\\", "a\\\\b", "\\\\srv\\share"},
         KIV_PROGRAM,
         "C:\\bin\\prog.exe C:\\dir\\ a\\\\b \\\\srv\\share",
         prog},
        {"a lone quote", prog, {"\""}, KIV_PROGRAM, "C:\\bin\\prog.exe \"\\\"\"", prog},
        {"tab, line feed, vertical tab, form feed, CR are quoted",
         prog,
         {"a\tb", "a\nb", "a\vb", "a\fb", "a\rb"},
         KIV_PROGRAM,
         "C:\\bin\\prog.exe \"a\tb\" \"a\nb\" \"a\vb\" \"a\fb\" \"a\rb\"",
         prog},
        {"non-ASCII text is copied",
         prog,
         {"caf\xC3\xA9", "\xE6\x97\xA5 \xE6\x9C\xAC"},
         KIV_PROGRAM,
         "C:\\bin\\prog.exe caf\xC3\xA9 \"\xE6\x97\xA5 \xE6\x9C\xAC\"",
         prog},
        {"specials of the interpreter mean nothing here",
         prog,
         {"a&b", "%PATH%", "x,y;z=w"},
         KIV_PROGRAM,
         "C:\\bin\\prog.exe a&b %PATH% x,y;z=w",
         prog},
        {"no arguments", prog, {}, KIV_PROGRAM, "C:\\bin\\prog.exe", prog},
        {"search path: no program name", "notepad", {"x y"}, KIV_PROGRAM_PATH, "notepad \"x y\"", "(null)"},
        {"environment type", prog, {"x"}, KIV_PROGRAM_ENV, "C:\\bin\\prog.exe x", prog},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_KIV_OK(build(c.progname, c.args, c.type));
        // Both sides go through printable(), so a mismatch in control characters or non-ASCII
        // bytes can be read in the output.
        EXPECT_EQ(printable(cmd.line), printable(c.line));
        // A null program name is the right result for the search-path type: Windows then takes the
        // name from the command line and searches for it. Null is mapped to text here so that it
        // can stand in the table.
        EXPECT_STREQ(cmd.program != nullptr ? cmd.program : "(null)", c.program);
    }
}

TEST_F(CmdlineTest, NullArgumentVectorMeansNoArguments) {
    // The name comes from the separate parameter, so a missing vector still gives a complete line.
    ASSERT_KIV_OK(kiv::build_command_line(&cmd, "x.exe", nullptr, KIV_PROGRAM, kCmd, pool));
    EXPECT_STREQ(cmd.line, "x.exe");
}

TEST_F(CmdlineTest, ProgramNameWithAQuoteIsRefused) {
    for (kiv_int32_t type : {KIV_PROGRAM, KIV_PROGRAM_ENV, KIV_PROGRAM_PATH}) {
        SCOPED_TRACE(type);
        // Put between quotes as it stands, this name would close them early and turn its second
        // half into an argument. No escape exists for the program name, so it is refused for each
        // of the three types.
        EXPECT_KIV_STATUS(KIV_EINVAL, build("prog.exe\" \"evil", {"x"}, type));
        ASSERT_NE(cmd.error, nullptr);
        EXPECT_NE(std::strstr(cmd.error, "double quote"), nullptr) << cmd.error;
        // After a refusal no line may be left that a caller could run by mistake.
        EXPECT_EQ(cmd.line, nullptr);
    }
    // The name of a batch file follows the same rule.
    EXPECT_KIV_STATUS(KIV_EINVAL, build("x\".bat", {"x"}, KIV_PROGRAM));
}

// The batch file's arguments as the interpreter must see them; every line
// starts with the interpreter, /C and the quoted batch name.
TEST_F(CmdlineTest, BatchArgumentsCannotEscapeOrBeSubstituted) {
    const char *bat = "C:\\merged\\run.bat";
    // The second quote after /C opens a pair around the whole command, which the interpreter
    // strips; each expected line closes it with one more quote at its end.
    const std::string head = std::string(kCmd) + " /C \"\"C:\\merged\\run.bat\"";
    struct BatchCase {
        const char *name;
        const char *arg;
        const char *escaped;  // what follows the batch name, before the closing quote
    };
    // Each special character gets a caret, quotes included, so the interpreter never enters its
    // quoted state and later carets keep working: a"b becomes ^"a^"^"b^". Comma, semicolon and
    // equals sign separate batch parameters and therefore force quotes. Each percent sign is
    // followed by %cd:~,%, an empty substring that expands to nothing, which keeps %PATH% from
    // being read as a variable.
    const BatchCase cases[] = {
        {"documented example", "a&b", " a^&b"},
        {"pipes and redirection", "a|b<c>d", " a^|b^<c^>d"},
        {"grouping and the caret itself", "(x)^y", " ^(x^)^^y"},
        {"variable substitution stays text", "%PATH%", " %%cd:~,%PATH%%cd:~,%"},
        {"substitution with replacement: '=' also quotes", "%PATH:a=b%", " ^\"%%cd:~,%PATH:a=b%%cd:~,%^\""},
        {"a lone percent", "%", " %%cd:~,%"},
        {"comma is a separator", "a,b", " ^\"a,b^\""},
        {"semicolon is a separator", "a;b", " ^\"a^;b^\""},
        {"equals is a separator", "a=b", " ^\"a=b^\""},
        {"delayed expansion", "!x!", " ^!x^!"},
        {"white space", "a b", " ^\"a b^\""},
        {"empty", "", " ^\"^\""},
        {"embedded quote is doubled", "a\"b", " ^\"a^\"^\"b^\""},
        {"quote then ampersand", "\"&calc", " ^\"^\"^\"^&calc^\""},
        {"quote and space stay one parameter", "a\" b", " ^\"a^\"^\" b^\""},
        {"trailing backslash inside quotes", "C:\\a b\\", " ^\"C:^\\a b^\\^\""},
        {"trailing backslash", "C:\\x\\", " C:^\\x^\\"},
        {"every other special", "$'*;?[]`{}~", " ^\"^$^'^*^;^?^[^]^`^{^}^~^\""},
        {"plain and non-ASCII text", "abc-1.2_x+y@caf\xC3\xA9#", " abc-1.2_x+y@caf\xC3\xA9#"},
    };
    for (const BatchCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_KIV_OK(build(bat, {c.arg}, KIV_PROGRAM));
        EXPECT_EQ(printable(cmd.line), printable(head + c.escaped + "\""));
        // The program to start is the interpreter; the batch file appears in the line only.
        EXPECT_STREQ(cmd.program, kCmd);
    }
    // Each argument is quoted by its own needs, with a single space before it: only "b c" gets
    // quotes and only "d&e" a caret inside the text.
    ASSERT_KIV_OK(build(bat, {"a", "b c", "d&e"}, KIV_PROGRAM));
    EXPECT_EQ(printable(cmd.line), printable(head + " a ^\"b c^\" d^&e\""));
}

TEST_F(CmdlineTest, LineBreaksInBatchArgumentsAreRefused) {
    // A line break ends the interpreter's command, and neither quotes nor a caret would carry it
    // into a parameter. It is refused wherever it stands, even when it is the whole argument.
    for (const char *arg : {"a\nb", "a\rb", "\r\n", "x\n&calc"}) {
        SCOPED_TRACE(printable(arg));
        EXPECT_KIV_STATUS(KIV_EINVAL, build("C:\\run.bat", {"ok", arg}, KIV_PROGRAM));
        ASSERT_NE(cmd.error, nullptr);
        // The message counts arguments from 1 without the program name: "ok" is the first and the
        // bad one the second.
        EXPECT_STREQ(cmd.error, "line break in batch file argument 2");
    }
    // The same arguments are fine for a program, which gets them quoted.
    EXPECT_KIV_OK(build("C:\\prog.exe", {"a\nb"}, KIV_PROGRAM));
}

TEST_F(CmdlineTest, BatchNamesAndInterpreters) {
    struct BatchName {
        const char *name;
        const char *progname;
        kiv_int32_t type;
        const char *comspec;
        const char *line;
        const char *program;
    };
    // Windows drops trailing dots and spaces from a file name, so "run.bat. ." still opens a batch
    // file and needs the interpreter's rules, though the line keeps the name as given. A percent
    // sign in the name is treated as in an argument. An interpreter already in quotes keeps them
    // in the line but loses them in the program name.
    const BatchName cases[] = {
        {"upper-case .CMD", "C:\\x\\RUN.CMD", KIV_PROGRAM, kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"\"C:\\x\\RUN.CMD\" a\"", kCmd},
        {"trailing dots and spaces are ignored as Windows does", "C:\\x\\run.bat. .", KIV_PROGRAM, kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"\"C:\\x\\run.bat. .\" a\"", kCmd},
        {"search path type", "run.bat", KIV_PROGRAM_PATH, kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"\"run.bat\" a\"", kCmd},
        {"batch name with a space", "C:\\a b\\run.bat", KIV_PROGRAM, kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"\"C:\\a b\\run.bat\" a\"", kCmd},
        {"percent in the batch name", "C:\\50%\\run.bat", KIV_PROGRAM, kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"\"C:\\50%%cd:~,%\\run.bat\" a\"", kCmd},
        {"interpreter with a space is quoted", "run.bat", KIV_PROGRAM, "C:\\my tools\\cmd.exe",
         "\"C:\\my tools\\cmd.exe\" /C \"\"run.bat\" a\"", "C:\\my tools\\cmd.exe"},
        {"quoted interpreter is used as it stands", "run.bat", KIV_PROGRAM, "\"C:\\my tools\\cmd.exe\"",
         "\"C:\\my tools\\cmd.exe\" /C \"\"run.bat\" a\"", "C:\\my tools\\cmd.exe"},
        {"a lone quote as interpreter makes no negative length", "run.bat", KIV_PROGRAM, "\"",
         "\" /C \"\"run.bat\" a\"", ""},
        {"command.com: no carets, no extra quotes", "run.bat", KIV_PROGRAM, "C:\\DOS\\COMMAND.COM",
         "C:\\DOS\\COMMAND.COM /C run.bat a", "C:\\DOS\\COMMAND.COM"},
        {"not a batch name", "C:\\x\\run.bat2", KIV_PROGRAM, kCmd, "C:\\x\\run.bat2 a", "C:\\x\\run.bat2"},
        {"too short to be one", ".bat", KIV_PROGRAM, kCmd, "C:\\Windows\\system32\\cmd.exe /C \"\".bat\" a\"",
         kCmd},
    };
    for (const BatchName &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_KIV_OK(build(c.progname, {"a"}, c.type, c.comspec));
        EXPECT_EQ(printable(cmd.line), printable(c.line));
        EXPECT_STREQ(cmd.program, c.program);
    }
    ASSERT_KIV_OK(build("C:\\DOS\\run.bat", {"a&b"}, KIV_PROGRAM, "C:\\DOS\\COMMAND.COM"));
    EXPECT_STREQ(cmd.line, "C:\\DOS\\COMMAND.COM /C C:\\DOS\\run.bat a&b");
}

// A shell command is the caller's text in the interpreter's own syntax:
// joined with single spaces, nothing quoted or escaped, inside the quotes
// that the interpreter takes off after /C.
TEST_F(CmdlineTest, ShellCommandsRunAsTheyStand) {
    struct ShellCase {
        const char *name;
        const char *progname;
        std::vector<const char *> args;
        const char *comspec;
        const char *line;
    };
    const ShellCase cases[] = {
        {"a bare command", "dir", {}, kCmd, "C:\\Windows\\system32\\cmd.exe /C \"dir\""},
        {"the interpreter's own quoting: echo \"a b\"",
         "echo",
         {"\"a", "b\""},
         kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"echo \"a b\"\""},
        {"specials act as the interpreter defines",
         "echo",
         {"a&b", "c d", "%PATH%", "x|y"},
         kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"echo a&b c d %PATH% x|y\""},
        {"backslashes before quotes stay as they are",
         "echo",
         {"C:\\a b\\\"", "\\\\srv\\"},
         kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"echo C:\\a b\\\" \\\\srv\\\""},
        {"an empty argument adds only its space",
         "echo",
         {"", "x"},
         kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"echo  x\""},
        {"a whole command line as the name",
         "dir /b x",
         {},
         kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"dir /b x\""},
        {"command text with quotes of its own",
         "\"C:\\Program Files\\x.exe\" /v",
         {"a"},
         kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"\"C:\\Program Files\\x.exe\" /v a\""},
        {"interpreter with a space is quoted",
         "ver",
         {},
         "C:\\my tools\\cmd.exe",
         "\"C:\\my tools\\cmd.exe\" /C \"ver\""},
        {"command.com: no quotes around the text",
         "dir",
         {"/w", "\"a b\""},
         "C:\\DOS\\COMMAND.COM",
         "C:\\DOS\\COMMAND.COM /C dir /w \"a b\""},
        {"a .bat name is still a shell command",
         "run.bat",
         {"a&b"},
         kCmd,
         "C:\\Windows\\system32\\cmd.exe /C \"run.bat a&b\""},
    };
    for (kiv_int32_t type : {KIV_SHELLCMD, KIV_SHELLCMD_ENV}) {
        for (const ShellCase &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (type == KIV_SHELLCMD ? " (SHELLCMD)" : " (SHELLCMD_ENV)"));
            ASSERT_KIV_OK(build(c.progname, c.args, type, c.comspec));
            EXPECT_EQ(printable(cmd.line), printable(c.line));
            EXPECT_STREQ(cmd.program, c.comspec[0] == '"' ? c.comspec + 1 : c.comspec);
        }
    }
}

TEST_F(CmdlineTest, ShellCommandTextIsANameWithWhiteSpace) {
    EXPECT_TRUE(kiv::is_command_text("dir /b x", KIV_SHELLCMD));
    EXPECT_TRUE(kiv::is_command_text("echo\tx", KIV_SHELLCMD_ENV));
    EXPECT_TRUE(kiv::is_command_text("\"C:\\a b\\x.exe\"", KIV_SHELLCMD));
    EXPECT_FALSE(kiv::is_command_text("dir", KIV_SHELLCMD));
    EXPECT_FALSE(kiv::is_command_text("C:/tools/x.exe", KIV_SHELLCMD));
    // Only shell commands have command text; a program's name is a path.
    for (kiv_int32_t type : {KIV_PROGRAM, KIV_PROGRAM_ENV, KIV_PROGRAM_PATH}) {
        EXPECT_FALSE(kiv::is_command_text("C:\\Program Files\\x.exe", type));
    }
}

TEST_F(CmdlineTest, MissingInterpreterIsReported) {
    // Two ways to need an interpreter: "dir" is run as a shell command, and "run.bat" as a program
    // whose extension calls for one. The first letter picks the type below.
    for (const char *progname : {"dir", "run.bat"}) {
        SCOPED_TRACE(progname);
        EXPECT_KIV_STATUS(KIV_EINVAL,
                          build(progname, {}, progname[0] == 'd' ? KIV_SHELLCMD : KIV_PROGRAM, nullptr));
        EXPECT_STREQ(cmd.error, "COMSPEC envar is not set");
    }
    // A program needs no interpreter.
    EXPECT_KIV_OK(build("prog.exe", {}, KIV_PROGRAM, nullptr));
}

TEST_F(CmdlineTest, QuotedProgramNamesAreUnquoted) {
    // A single quote character is opening and closing quote at once, and must give an empty name
    // and not a negative length. Without a closing quote only the opening one is removed.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"\"C:\\a b\\x.exe\"", "C:\\a b\\x.exe"}, {"\"x.exe\"", "x.exe"},     {"\"", ""}, {"\"\"", ""},
        {"\"unbalanced", "unbalanced"},           {"plain.exe", "plain.exe"}, {"", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(printable(c.in));
        const char *out = kiv::unquote_program(c.in, pool);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out);
    }
}

TEST_F(CmdlineTest, QuotedLengthMatchesWhatIsWritten) {
    for (const char *arg : {"", "a", "a b", "\\\\", "a\\\"b", "x\\ \\", "\"\"", "\\\"\\\"\\"}) {
        for (bool batch : {false, true}) {
            SCOPED_TRACE(printable(arg));
            // Eight marker bytes follow the computed length, so writing too much hits them and not
            // foreign memory.
            std::string buf(kiv::quoted_length(arg, batch) + 8, '#');
            char *end = kiv::write_quoted(buf.data(), arg, batch);
            // The length is used to reserve space and the writer fills it, so both must apply the
            // same rules. An argument counted too short would overrun the line.
            EXPECT_EQ(static_cast<std::size_t>(end - buf.data()), kiv::quoted_length(arg, batch));
            // The first byte after the text is unchanged: the writer adds no terminator, which is
            // left to its caller.
            EXPECT_EQ(buf[kiv::quoted_length(arg, batch)], '#');
        }
    }
}

// Takes the number of units explicitly, because a block contains nulls between its strings and
// would be cut at the first one.
std::u16string block_text(const kiv_uint16_t *block, std::size_t units) {
    return std::u16string(reinterpret_cast<const char16_t *>(block), units);
}

TEST_F(CmdlineTest, EnvironmentBlocks) {
    kiv_uint16_t *block = nullptr;
    const char *bad = nullptr;
    const char *two[] = {"A=1", "B=caf\xC3\xA9 \xF0\x9F\x98\x80", nullptr};
    ASSERT_KIV_OK(kiv::build_environment(&block, two, &bad, pool));
    // The 15 units are "A=1" and its null (4), "B=café " (7), the emoji as a surrogate pair (2),
    // its null, and the null that ends the block.
    EXPECT_EQ(block_text(block, 15), std::u16string(u"A=1\0B=caf\u00e9 \U0001F600\0\0", 15));

    const char *none[] = {nullptr};
    ASSERT_KIV_OK(kiv::build_environment(&block, none, &bad, pool));
    // Even an empty environment has two nulls, one for an empty string and one for the end of the
    // block.
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);

    // An empty string would end the block early and drop B.
    const char *empty[] = {"A=1", "", "B=2", nullptr};
    EXPECT_KIV_STATUS(KIV_EINVAL, kiv::build_environment(&block, empty, &bad, pool));
    // The report points to the caller's own string, so comparing addresses shows which entry was
    // refused.
    EXPECT_EQ(bad, empty[1]);

    const char *invalid[] = {"A=1", "B=\xC3", "C=\xFF", nullptr};
    // Cleared, so that the comparison below can only see what this call stored.
    bad = nullptr;
    EXPECT_FALSE(kiv::build_environment(&block, invalid, &bad, pool) == KIV_SUCCESS);
    // The lead byte C3 without its second byte is invalid, and so is FF in the next entry; the
    // first of the two is the one reported.
    EXPECT_EQ(bad, invalid[1]);
}

}  // namespace
