/* window_map TITLE PROGRAM [ARGS...]: starts PROGRAM and prints "PID MILLISECONDS" once a
 * top-level window titled TITLE is mapped on $DISPLAY, the time counted from just before
 * the exec. The program is left running, in this process's group. Exits 1 after 60 s. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

static int titled(Display* x, Window w, const char* title) {
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = NULL;
    int same = 0;
    if (XGetWindowProperty(x, w, XInternAtom(x, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(x, "UTF8_STRING", False), &type, &format, &items, &after, &data) == Success &&
        data != NULL) {
        same = items == strlen(title) && memcmp(data, title, items) == 0;
        XFree(data);
    }
    return same;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    Display* x = XOpenDisplay(NULL);
    if (x == NULL) return 2;
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XSync(x, False);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid == 0) {
        /* The figure goes out on our standard output, which a reader waits to see closed:
         * the program left running must not hold it. */
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDOUT_FILENO);
        execvp(argv[2], argv + 2);
        _exit(127);
    }
    alarm(60);
    for (;;) {
        XEvent event;
        XNextEvent(x, &event);
        if (event.type == MapNotify && titled(x, event.xmap.window, argv[1])) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            double ms = (now.tv_sec - start.tv_sec) * 1e3 + (now.tv_nsec - start.tv_nsec) / 1e6;
            printf("%d %.1f\n", (int)pid, ms);
            return 0;
        }
    }
}
