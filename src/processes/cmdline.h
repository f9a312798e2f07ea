// Building what a child process is started with: the command line from a
// program name and an argument vector, the line for the command interpreter
// that runs batch files and shell commands, and the wide environment block.
// Pure text work with no system call (the caller reads COMSPEC and merges
// paths), so it also builds natively under the sanitizers and the fuzzer.
// It lives in the internal layer so that its tests and benchmark reach it
// although the DLL does not export it.
#pragma once

#include <cstddef>

#include "kiv_errno.h"
#include "kiv_general.h"
#include "kiv_pools.h"

namespace kiv {

// Whether progname, for a command of cmd_type, is command text for the
// interpreter rather than the name of a program: a shell command whose name
// holds white space ("dir /b x"). Such text is used exactly as written: no
// quotes are taken off, no path is merged, no '/' becomes a backslash.
bool is_command_text(const char *progname, kiv_int32_t cmd_type) noexcept;

// A program name given in double quotes loses them: the text after the
// opening quote, without a closing quote when there is one. Other names
// are returned as they are.
const char *unquote_program(const char *progname, kiv_pool_t *pool) noexcept;

// Length of arg as one argument of a command line that the C run-time and
// CommandLineToArgvW split back into exactly arg: wrapped in double quotes
// when it is empty or holds white space or a double quote; inside the
// quotes a run of n backslashes before a double quote becomes 2n + 1
// backslashes and the quote, and before the closing quote 2n backslashes.
// Other text, backslashes included, is copied as it is. With for_batch,
// the form that a batch file reads as one parameter: also wrapped for the
// parameter separators ',', ';' and '=', every double quote inside written
// twice, backslashes as they are (batch files know no escapes).
std::size_t quoted_length(const char *arg, bool for_batch) noexcept;
// Writes that form at out (quoted_length bytes, no terminator) and returns
// the position after it.
char *write_quoted(char *out, const char *arg, bool for_batch) noexcept;

// The text the command interpreter turns back into text exactly, for the
// arguments of a batch file: each '%' written as a sequence that expands to
// a single '%' (so no variable is substituted), a caret before '!' and
// before every byte the interpreter treats specially. Null when the pool
// gives no memory.
char *batch_escape(const char *text, kiv_pool_t *pool) noexcept;

// What a child is started with.
struct CommandLine {
    const char *program = nullptr;  // the program name for CreateProcessW; null: the line's first token
    char *line = nullptr;           // the whole command line
    const char *error = nullptr;    // on failure: the description for the child error function
};

// Builds the command line for progname (already unquoted and, for the
// program types, resolved) and args[1..] (args may be null) by command type.
// Shell commands, and batch files of every other type, run through the
// interpreter comspec (null when COMSPEC is not set). A shell command's
// name and arguments are joined with single spaces as they stand (the
// caller's text in the interpreter's own quoting): comspec /C "text", or
// comspec /C text for command.com. KIV_EINVAL, with
// out->error set, when COMSPEC is needed and missing, when a program name
// holds a double quote (it cannot be written into a command line so that
// it stays one name) or when an argument for a batch file holds CR or LF
// (the interpreter would end the command there); KIV_ENOMEM when the pool
// gives no memory.
kiv_status_t build_command_line(CommandLine *out, const char *progname, const char *const *args,
                                kiv_int32_t cmd_type, const char *comspec, kiv_pool_t *pool) noexcept;

// The environment block of a child: each string of env (null-terminated
// list) converted to UTF-16 with its terminator, in the caller's order,
// then one more zero unit (two zero units for an empty list). KIV_EINVAL,
// with *bad set to the string, for an empty string, which would end the
// block early and drop every string after it; a conversion status, with
// *bad set, for text that is not UTF-8.
kiv_status_t build_environment(kiv_uint16_t **block, const char *const *env, const char **bad,
                               kiv_pool_t *pool) noexcept;

}  // namespace kiv
