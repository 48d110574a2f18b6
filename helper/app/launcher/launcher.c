/* The executable's entry. The program itself, with the C++ run time, its libraries and the
   heap's set-up, lives in a module beside the executable: a process that is only asked for
   the version answers it here and loads none of that, and every other one loads the module
   and hands it the arguments. The executable keeps the heap (jemalloc, linked in) so that
   every allocation of the process, the dynamic loader's first ones included, comes from it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/launcher/module_trust.h"
#include "src/version.h"

#define PROGRAM_MODULE "vesparol-helper-core.so"
#define PROGRAM_ENTRY "vesparol_helper_main"
/* The exit status of a tray application that cannot start; the command line shares it here,
   where the two cannot yet be told apart. */
#define CANNOT_START 101

typedef int (*program_entry)(int, char**);

#ifdef VESPAROL_LINKED_PROGRAM
/* The trees built under a sanitizer link the program into the executable: their tests judge
   the program, and a module would relocate every one of its instrumentation tables at each
   start. */
int vesparol_helper_main(int argc, char** argv);
#endif

static void write_all(int fd, const char* text, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= (size_t)n;
    }
}

#ifndef VESPAROL_LINKED_PROGRAM
/* A path as the program's messages show one: in double quotes, with quotes, backslashes and
   control characters escaped. */
static void quote(char* out, size_t size, const char* path) {
    size_t used = 0;
    out[used++] = '"';
    for (const unsigned char* c = (const unsigned char*)path; *c != '\0' && used + 8 < size; ++c) {
        if (*c == '"' || *c == '\\') {
            out[used++] = '\\';
            out[used++] = (char)*c;
        } else if (*c < 0x20 || *c == 0x7F) {
            used += (size_t)snprintf(out + used, size - used, "\\u{%x}", *c);
        } else {
            out[used++] = (char)*c;
        }
    }
    out[used++] = '"';
    out[used] = '\0';
}

static int cannot_start(const char* format, ...) {
    char reason[2 * PATH_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    char line[sizeof reason + 64];
    int length = snprintf(line, sizeof line, "could not start Vesparol Helper: %s\n", reason);
    write_all(STDERR_FILENO, line, length < 0 ? 0 : (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    return CANNOT_START;
}

static const char* trust_reason(struct vesparol_module_trust trust) {
    switch (trust.verdict) {
        case VESPAROL_MODULE_TRUSTED: return "is trusted";
        case VESPAROL_MODULE_UNREADABLE: return strerror(trust.error);
        case VESPAROL_MODULE_OTHER_USER: return "belongs to another user";
        case VESPAROL_MODULE_WRITABLE_BY_OTHERS: return "may be changed by other users";
        case VESPAROL_MODULE_NOT_A_FILE: return "is not a file";
    }
    return "cannot be judged";
}

/* The program module beside this executable's canonical path, loaded only when it and its
   folder may be trusted as this program's code. */
static program_entry load_program(int* failed) {
    char self[PATH_MAX];
    if (realpath("/proc/self/exe", self) == NULL) {
        *failed = cannot_start("this program's own path cannot be read: %s", strerror(errno));
        return NULL;
    }
    /* Whoever may change the executable may change the program anyway: a module of the
       executable's owner is as trusted as the executable (an administrator running this
       user's copy through pkexec runs this user's code either way). */
    struct stat executable;
    if (stat(self, &executable) != 0) {
        *failed = cannot_start("this program's own path cannot be read: %s", strerror(errno));
        return NULL;
    }
    char* slash = strrchr(self, '/');
    char module[PATH_MAX];
    if (slash == NULL || (size_t)(slash - self) + sizeof "/" PROGRAM_MODULE > sizeof module) {
        *failed = cannot_start("this program's own path cannot be read: %s", strerror(ENAMETOOLONG));
        return NULL;
    }
    memcpy(module, self, (size_t)(slash - self));
    memcpy(module + (slash - self), "/" PROGRAM_MODULE, sizeof "/" PROGRAM_MODULE);

    struct vesparol_module_trust trust = vesparol_judge_module(module, executable.st_uid);
    if (trust.verdict != VESPAROL_MODULE_TRUSTED) {
        char shown[2 * PATH_MAX];
        if (trust.about_folder) *slash = '\0';
        quote(shown, sizeof shown, trust.about_folder ? self : module);
        const char* subject = trust.about_folder ? "the program module's folder" : "the program module";
        if (trust.verdict == VESPAROL_MODULE_UNREADABLE)
            *failed = cannot_start("%s %s cannot be read: %s", subject, shown, trust_reason(trust));
        else
            *failed = cannot_start("%s %s %s", subject, shown, trust_reason(trust));
        return NULL;
    }
    /* Bound as the program calls, as an executable's own libraries are: a command pays only for
       what it uses. Nothing of it is shared with later loads. */
    void* handle = dlopen(module, RTLD_LAZY | RTLD_LOCAL);
    if (handle == NULL) {
        const char* why = dlerror();
        *failed = cannot_start("the program module could not be loaded: %s", why != NULL ? why : "unknown error");
        return NULL;
    }
    void* entry = dlsym(handle, PROGRAM_ENTRY);
    if (entry == NULL) {
        *failed = cannot_start("the program module has no entry point");
        return NULL;
    }
    program_entry run;
    memcpy(&run, &entry, sizeof run);
    return run;
}
#endif

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        static const char text[] = VESPAROL_HELPER_VERSION_TEXT;
        write_all(STDOUT_FILENO, text, sizeof text - 1);
        return 0;
    }
#ifdef VESPAROL_LINKED_PROGRAM
    return vesparol_helper_main(argc, argv);
#else
    int failed = 0;
    program_entry run = load_program(&failed);
    return run != NULL ? run(argc, argv) : failed;
#endif
}
