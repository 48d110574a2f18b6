/*
 * Judges a path in two passes that share one ownership and mode check: first the file itself
 * through lstat, then the folder holding it. The first failure ends the judgement, and
 * about_folder tells which pass the answer came from. The folder comes last, so a trusted answer
 * also has about_folder set.
 */
#include "app/launcher/module_trust.h"

#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static struct vesparol_module_trust verdict(enum vesparol_module_verdict v, int about_folder, int error) {
    struct vesparol_module_trust t = {v, about_folder, error};
    return t;
}

static enum vesparol_module_verdict owned_safely(const struct stat* st, int folder, uid_t also_trusted) {
    /* First, so that a link (whose own mode lets anyone write) is called what it is. */
    if (!folder && !S_ISREG(st->st_mode)) return VESPAROL_MODULE_NOT_A_FILE;
    if (st->st_uid != 0 && st->st_uid != getuid() && st->st_uid != also_trusted) return VESPAROL_MODULE_OTHER_USER;
    if ((st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return VESPAROL_MODULE_WRITABLE_BY_OTHERS;
    return VESPAROL_MODULE_TRUSTED;
}

struct vesparol_module_trust vesparol_judge_module(const char* path, uid_t also_trusted) {
    struct stat st;
    if (lstat(path, &st) != 0) return verdict(VESPAROL_MODULE_UNREADABLE, 0, errno);
    enum vesparol_module_verdict v = owned_safely(&st, 0, also_trusted);
    if (v != VESPAROL_MODULE_TRUSTED) return verdict(v, 0, 0);

    char folder[PATH_MAX];
    const char* slash = strrchr(path, '/');
    /* The slash of "/m.so" comes first, so the length is 1 and the folder is "/"; "/opt/a/m.so"
       gives 6 and "/opt/a". */
    size_t length = slash == NULL ? 0 : (slash == path ? 1 : (size_t)(slash - path));
    if (slash == NULL) {
        folder[0] = '.';
        length = 1;
    } else if (length >= sizeof folder) {
        return verdict(VESPAROL_MODULE_UNREADABLE, 1, ENAMETOOLONG);
    } else {
        memcpy(folder, path, length);
    }
    folder[length] = '\0';
    /* Unlike lstat above, stat follows links, so a linked folder is judged by its target. */
    if (stat(folder, &st) != 0) return verdict(VESPAROL_MODULE_UNREADABLE, 1, errno);
    return verdict(owned_safely(&st, 1, also_trusted), 1, 0);
}
