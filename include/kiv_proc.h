/* kiv: child processes. An attribute record describes the child (standard
 * streams, working directory, how the program is found and run, another
 * user's logon); kiv_proc_create starts it; the waiting calls reap it and
 * report how it ended; the other-child registry tells supervisors when
 * children they watch have gone; pools can kill and reap the children noted
 * on them when they are cleared or destroyed. Signals do not exist on this
 * platform beyond fixed answers. */
#ifndef KIV_PROC_H
#define KIV_PROC_H

#include "kiv_errno.h"
#include "kiv_files.h"
#include "kiv_general.h"
#include "kiv_pipes.h"
#include "kiv_pools.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How kiv_proc_create finds and runs the program. */
typedef enum {
    KIV_SHELLCMD = 0,     /* the caller's command text for the interpreter named by COMSPEC */
    KIV_PROGRAM = 1,      /* a program resolved against the working directory */
    KIV_PROGRAM_ENV = 2,  /* as KIV_PROGRAM, always with the parent's environment */
    KIV_PROGRAM_PATH = 3, /* a program looked up along the search path */
    KIV_SHELLCMD_ENV = 4  /* as KIV_SHELLCMD, always with the parent's environment */
} kiv_cmdtype_e;

/* Stream modes of kiv_procattr_io_set. 1 to 4 are the pipe modes of
 * kiv_file_pipe_create_ex (KIV_FULL_BLOCK, KIV_FULL_NONBLOCK) seen from the
 * parent: KIV_PARENT_BLOCK makes the
 * parent's end wait and the child's not, KIV_CHILD_BLOCK the reverse. */
#define KIV_NO_PIPE 0 /* leave the stream as it is */
#define KIV_PARENT_BLOCK 3
#define KIV_CHILD_BLOCK 4
#define KIV_NO_FILE 8 /* the child gets no such stream */

/* Wait modes: KIV_WAIT blocks until the child ends, KIV_NOWAIT (any value
 * but 0) only looks. */
typedef enum { KIV_WAIT = 0, KIV_NOWAIT = 1 } kiv_wait_how_e;

/* How a child ended: KIV_PROC_EXIT for an exit code, KIV_PROC_SIGNAL for an
 * exception status (both top bits set, none of the bits 0x3FFF0000). */
typedef enum { KIV_PROC_EXIT = 1, KIV_PROC_SIGNAL = 2 } kiv_exit_why_e;

/* Reasons handed to an other-child callback. Other values given to the
 * refresh and alert calls are handed through unchanged. */
#define KIV_OC_REASON_DEATH 0      /* the child ended; status is its exit code */
#define KIV_OC_REASON_UNREGISTER 3 /* the registration ends (unregister or pool cleanup) */
#define KIV_OC_REASON_LOST 4       /* the child can no longer be watched */

/* What a pool does with a noted child when it is cleared or destroyed. On
 * this platform a kill ends the child at once, so every value but
 * KIV_KILL_NEVER kills at once. */
typedef enum { KIV_KILL_NEVER = 0, KIV_KILL_ALWAYS = 1, KIV_KILL_AFTER_TIMEOUT = 2 } kiv_kill_conditions_e;

/* A child process. The caller owns the record; kiv_proc_create fills it.
 * pid stays the first field: code that only needs the process id reads it
 * through an incomplete type. */
typedef struct kiv_proc_t {
    kiv_int32_t pid;    /* process id; -1 where wait-all means no particular child */
    kiv_file_t *in;     /* the parent's end of the child's standard input, or null */
    kiv_file_t *out;    /* the parent's end of the child's standard output, or null */
    kiv_file_t *err;    /* the parent's end of the child's standard error, or null */
    char *command_line; /* the command line the child was started with (UTF-8, pool text) */
    void *handle;       /* the process HANDLE; null once the child has been reaped */
} kiv_proc_t;

typedef struct kiv_procattr_t kiv_procattr_t;

/* Called with the pool of the failing call, the status about to be returned
 * (never 0) and a description, just before kiv_proc_create or
 * kiv_procattr_user_set reports a failure it found itself. */
typedef void (*kiv_child_errfn_t)(kiv_pool_t *pool, kiv_status_t err, const char *description);

/* A child noted on a pool (kiv_pool_note_subprocess), newest first. */
typedef struct kiv_process_chain_t kiv_process_chain_t;
struct kiv_process_chain_t {
    kiv_proc_t *proc;
    kiv_kill_conditions_e kill_how;
    kiv_process_chain_t *next;
};

/* A registration in the other-child registry, in its pool. */
typedef struct kiv_other_child_rec_t kiv_other_child_rec_t;

/* ---- Attributes ---- */

/** Makes an attribute record in pool: no redirected streams, the parent's
 * working directory, KIV_PROGRAM, not detached. KIV_ENOMEM when the pool
 * gives no memory (*new_attr is then untouched). */
KIV_DECLARE(kiv_status_t) kiv_procattr_create(kiv_procattr_t **new_attr, kiv_pool_t *pool);

/** Gives the child pipes for its standard input, output and error, one
 * mode per stream (KIV_NO_PIPE leaves the stream alone, KIV_NO_FILE gives
 * the child none, the other values make a pipe in the attribute's pool with
 * that blocking mode). The parent's ends become the process record's in,
 * out and err. Returns the first failure; streams after it are left
 * alone. */
KIV_DECLARE(kiv_status_t)
kiv_procattr_io_set(kiv_procattr_t *attr, kiv_int32_t in, kiv_int32_t out, kiv_int32_t err);

/** Gives the child a duplicate of child_in as its standard input (when not
 * null), and keeps a duplicate of parent_in as the parent's end (when not
 * null), both in the attribute's pool. The caller keeps its own files.
 * Returns the first failure of the duplication. */
KIV_DECLARE(kiv_status_t)
kiv_procattr_child_in_set(kiv_procattr_t *attr, kiv_file_t *child_in, kiv_file_t *parent_in);
/** As kiv_procattr_child_in_set, for standard output. */
KIV_DECLARE(kiv_status_t)
kiv_procattr_child_out_set(kiv_procattr_t *attr, kiv_file_t *child_out, kiv_file_t *parent_out);
/** As kiv_procattr_child_in_set, for standard error. */
KIV_DECLARE(kiv_status_t)
kiv_procattr_child_err_set(kiv_procattr_t *attr, kiv_file_t *child_err, kiv_file_t *parent_err);

/** Sets the child's working directory, made absolute against the current
 * directory (with backslashes) in the attribute's pool. Returns the path
 * merge's status; the old directory stays on failure. */
KIV_DECLARE(kiv_status_t) kiv_procattr_dir_set(kiv_procattr_t *attr, const char *dir);

/** Sets how the program is found and run (kiv_cmdtype_e). KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_procattr_cmdtype_set(kiv_procattr_t *attr, kiv_int32_t cmd);

/** A non-zero flag starts the child detached from the console, with its
 * window hidden. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_procattr_detach_set(kiv_procattr_t *attr, kiv_int32_t detach);

/** Sets the callback told about failures of kiv_proc_create and
 * kiv_procattr_user_set (null for none). KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_procattr_child_errfn_set(kiv_procattr_t *attr, kiv_child_errfn_t errfn);

/** Stores the flag; process creation does not consult it. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_procattr_error_check_set(kiv_procattr_t *attr, kiv_int32_t chk);

/** Has no effect on this platform (children always get an address space of
 * their own). KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_procattr_addrspace_set(kiv_procattr_t *attr, kiv_int32_t addrspace);

/** Has no effect on this platform. KIV_SUCCESS. */
KIV_DECLARE(kiv_status_t) kiv_procattr_group_set(kiv_procattr_t *attr, const char *groupname);

/** Logs on as username (network logon, no domain) with password (null for
 * none) and makes later children of this record run as that user. The
 * wide copy of the password is wiped on every path. The token is closed
 * with the attribute's pool. KIV_EINVAL when a user is already set;
 * KIV_ENOTIMPL before Windows NT 4; a conversion status for text that is
 * not UTF-8; else the system's error. */
KIV_DECLARE(kiv_status_t)
kiv_procattr_user_set(kiv_procattr_t *attr, const char *username, const char *password);

/* ---- Creation ---- */

/** Starts progname with the arguments args[1], args[2], ... up to a null
 * pointer (args may be null; args[0] is not used) and, unless the command
 * type says otherwise, the environment env (null-terminated "NAME=value"
 * strings; null for the parent's). Batch files (.bat, .cmd) and shell
 * commands run through the interpreter named by COMSPEC. Fills *proc (the
 * parent's pipe ends, the command line in pool, the handle and id) and
 * closes the attribute's child ends, so an attribute record serves one
 * child. The child inherits only its three standard handles where the
 * system can say so. KIV_EINVAL for COMSPEC missing, an empty environment
 * string, a program name with a double quote (program types), or a line
 * break in an argument for a batch file; a conversion status for text that
 * is not UTF-8; the path merge's status for a program name that cannot be
 * resolved; else the system's error.
 *
 * The command line (proc->command_line shows it), by command type. A
 * program name in double quotes loses them first, except a shell
 * command's text (below). COMSPEC is used as written when it is quoted,
 * else put in double quotes when it holds white space.
 * - KIV_PROGRAM, KIV_PROGRAM_ENV: the program is merged with the working
 *   directory; KIV_PROGRAM_PATH: the system looks the line's first token up
 *   along the search path. The line is the program (in double quotes when
 *   it holds white space) and each argument after one space, quoted by the
 *   C run-time's rules so that the child's argv gets it back exactly: an
 *   argument that is empty or holds white space or a double quote goes in
 *   double quotes, a quote inside is written `\"`, and backslashes before a
 *   quote (or before the closing quote) are doubled; other arguments are
 *   copied as they are.
 * - A batch file (a name ending in .bat or .cmd, any case, for every type
 *   but the shell types): COMSPEC /C ""name" args" where each argument
 *   is quoted as one batch parameter (also for ',', ';' and '=', an inner
 *   quote written twice) and escaped so that the interpreter acts on none
 *   of it: a caret before every special character and '!', each '%' as
 *   %%cd:~,%. Under command.com: COMSPEC /C name args, unescaped.
 * - KIV_SHELLCMD, KIV_SHELLCMD_ENV: COMSPEC /C "text" where text is
 *   progname and each argument joined with one space exactly as they are
 *   (an empty argument adds only the space): the caller's own text in the
 *   interpreter's syntax, with no quoting and no escaping, so its quotes,
 *   '&', '|', '%' and the rest act as the interpreter defines (it takes off
 *   the outer quotes). Echo with the arguments "a and b" prints "a b". A
 *   progname with white space is command text, used as written ("dir /b x"
 *   runs dir with its switch); one without is a name, whose quotes are
 *   taken off and whose '/' become backslashes. Under command.com:
 *   COMSPEC /C text. Never put text from others into a shell command: run
 *   a program, or a batch file, whose arguments are quoted. */
KIV_DECLARE(kiv_status_t)
kiv_proc_create(kiv_proc_t *proc, const char *progname, const char *const *args, const char *const *env,
                kiv_procattr_t *attr, kiv_pool_t *pool);

/* ---- Waiting and ending ---- */

/** Waits for the child (KIV_WAIT) or only looks (any other mode).
 * KIV_CHILD_DONE once it has ended: *exitcode and *exitwhy (each may be
 * null) get its exit code and kiv_exit_why_e, and its handle is closed and
 * nulled. KIV_CHILD_NOTDONE while it runs (KIV_NOWAIT). A reaped or invalid
 * child gives the system's error. */
KIV_DECLARE(kiv_status_t)
kiv_proc_wait(kiv_proc_t *proc, int *exitcode, kiv_exit_why_e *exitwhy, kiv_wait_how_e waithow);

/** Waits for (KIV_WAIT) or looks at (KIV_NOWAIT) every child of this
 * process. Only processes created after this one count as its children, so
 * a process whose parent id was reused is never taken for one. KIV_NOWAIT:
 * KIV_CHILD_NOTDONE with proc->pid -1 when every child found is running;
 * KIV_CHILD_DONE with the pid, code and kind of an ended child when some
 * have ended; KIV_CHILD_DONE with pid -1 when none runs (also when there
 * are none). KIV_WAIT: KIV_CHILD_DONE with pid -1 once all have ended.
 * KIV_EOF for an empty process list; the system's error otherwise. pool is
 * not used. */
KIV_DECLARE(kiv_status_t)
kiv_proc_wait_all_procs(kiv_proc_t *proc, int *exitcode, kiv_exit_why_e *exitwhy, kiv_wait_how_e waithow,
                        kiv_pool_t *pool);

/** Ends the child at once with sig as its exit code; the handle stays open
 * for kiv_proc_wait. KIV_EPROC_UNKNOWN for a reaped child. */
KIV_DECLARE(kiv_status_t) kiv_proc_kill(kiv_proc_t *proc, int sig);

/** Not supported on this platform: KIV_ENOTIMPL. */
KIV_DECLARE(kiv_status_t) kiv_proc_detach(int daemonize);

/* ---- Other children ---- */

/** Watches proc for the caller: maintenance(reason, data, status) is called
 * by the refresh and alert calls and, with KIV_OC_REASON_UNREGISTER, once
 * when the registration ends (unregister or the pool's cleanup). data
 * identifies the registration. write_fd is not used. The record lives in
 * pool; nothing is registered when the pool gives no memory. The registry
 * is not locked: use it from one thread at a time. */
KIV_DECLARE(void)
kiv_proc_other_child_register(kiv_proc_t *proc, void (*maintenance)(int reason, void *data, int status),
                              void *data, kiv_file_t *write_fd, kiv_pool_t *pool);

/** Ends the newest registration made with data (its callback gets
 * KIV_OC_REASON_UNREGISTER); nothing happens when there is none. */
KIV_DECLARE(void) kiv_proc_other_child_unregister(void *data);

/** Tells the first watcher of a process with proc's id that it has ended:
 * its callback gets (reason, data, status) and the registration stops
 * watching. KIV_EPROC_UNKNOWN when no registration watches such a
 * process. */
KIV_DECLARE(kiv_status_t) kiv_proc_other_child_alert(kiv_proc_t *proc, int reason, int status);

/** Checks one registration: a running child gets callback(reason, data,
 * -1); an ended one KIV_OC_REASON_DEATH with its exit code (its handle is
 * closed); one that cannot be checked KIV_OC_REASON_LOST. A registration
 * that has reported death or loss is left alone. */
KIV_DECLARE(void) kiv_proc_other_child_refresh(kiv_other_child_rec_t *ocr, int reason);

/** kiv_proc_other_child_refresh on every registration; a callback may
 * unregister its own registration. */
KIV_DECLARE(void) kiv_proc_other_child_refresh_all(int reason);

/* ---- Signals ---- */

/** "unknown signal (not supported)" for every number (static text). */
KIV_DECLARE(const char *) kiv_signal_description_get(int signum);

/** Not supported on this platform: KIV_ENOTIMPL. */
KIV_DECLARE(kiv_status_t) kiv_signal_block(int signum);
/** Not supported on this platform: KIV_ENOTIMPL. */
KIV_DECLARE(kiv_status_t) kiv_signal_unblock(int signum);

/* ---- Pools ---- */

/** Notes proc on pool: when the pool is cleared or destroyed, after its
 * cleanups, a child that still runs is killed (exit code 9) and reaped,
 * unless how is KIV_KILL_NEVER, which leaves it running. Children that have
 * already ended are only reaped. Nothing is noted when the pool gives no
 * memory (its abort function has been told). */
KIV_DECLARE(void) kiv_pool_note_subprocess(kiv_pool_t *pool, kiv_proc_t *proc, kiv_kill_conditions_e how);

#ifdef __cplusplus
}
#endif

#endif /* KIV_PROC_H */
