/* Whether a file may be trusted as code of this program: a regular file, neither it nor its
   folder writable by group or others, each owned by root or by this user. Written in C so
   that the executable's entry, which loads the program itself, and the program, which loads
   its desktop module, judge alike; each words the verdict its own way. */
#ifndef VESPAROL_MODULE_TRUST_H
#define VESPAROL_MODULE_TRUST_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

enum vesparol_module_verdict {
    VESPAROL_MODULE_TRUSTED = 0,
    VESPAROL_MODULE_UNREADABLE,  /* `error` says why */
    VESPAROL_MODULE_OTHER_USER,
    VESPAROL_MODULE_WRITABLE_BY_OTHERS,
    VESPAROL_MODULE_NOT_A_FILE,
};

struct vesparol_module_trust {
    enum vesparol_module_verdict verdict;
    /* Whether the verdict is about the folder that holds the file rather than the file. */
    int about_folder;
    int error;
};

/* `path` names the file; a link is never followed (a link is not a file). `also_trusted` is
   one more owner whose files count as this program's code besides root's and this user's:
   the owner of the executable that is already running, for the module that is part of it. */
struct vesparol_module_trust vesparol_judge_module(const char* path, uid_t also_trusted);

#ifdef __cplusplus
}
#endif

#endif
