#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// The system programs the helper runs, by absolute path, in one table. The product runs
// them on macOS; here most of them do not exist, so a step that needs one fails with its
// own failure text, and tests install recorder programs in their place. Argument lists
// are built by the modules that run them and stay exactly as the product passes them.
namespace vesparol_common::system {

struct Programs {
    std::string launchctl = "/bin/launchctl";
    std::string osascript = "/usr/bin/osascript";
    std::string open = "/usr/bin/open";
    // Stands in for the Terminal application where `open` is not the system's own: started
    // with "-e" and the script that Terminal would run.
    std::string terminal = "x-terminal-emulator";
    std::string plutil = "/usr/bin/plutil";
    std::string codesign = "/usr/bin/codesign";
    std::string unzip = "/usr/bin/unzip";
    std::string lsregister =
        "/System/Library/Frameworks/CoreServices.framework/Frameworks/LaunchServices.framework/Support/lsregister";
    std::string mount = "/sbin/mount";
    // Keeps the computer awake while a process lives (arguments: `caffeinate_args`); found
    // on the search path, as the agent host has always started it.
    std::string caffeinate = "caffeinate";
    // Lists processes with their environments (arguments: `ps_listing_args`).
    std::string ps = "/bin/ps";
    // Whether `ps` is the system's own (macOS), which appends a process's environment to its
    // command with "-E". procps answers "-E" with "error: unsupported SysV option" and takes
    // the BSD-style "e" for it.
#if defined(__APPLE__)
    bool system_ps = true;
#else
    bool system_ps = false;
#endif

    // Application detection searches `applications` and the "Applications" folder of the
    // person's home folder. `user_home` unset means HOME (unknown when HOME is unset or empty).
    std::string applications = "/Applications";
    std::optional<std::string> user_home{};
    // Draws application icons in batches: "-l", "JavaScript", "-e", the drawing script, then
    // one (bundle, output file) pair of arguments per application.
    std::string icon_drawer = "/usr/bin/osascript";
    // Read in place of `mount` where the kernel lists the mounted file systems itself.
    std::string mount_list = "/proc/self/mounts";

    // Whether `open` is the system's own (macOS), which opens documents, folders and
    // addresses and starts application bundles. Elsewhere `xdg_open` opens documents,
    // folders and addresses, and a bundle's own executable ("Contents/MacOS/{its
    // CFBundleExecutable}") is started directly, its environment given as the environment.
#if defined(__APPLE__)
    bool system_open = true;
#else
    bool system_open = false;
#endif
    std::string xdg_open = "xdg-open";
    // Makes the desktop entry of the helper's links their default handler (arguments:
    // "default", the entry's name, the scheme's MIME type).
    std::string xdg_mime = "xdg-mime";

    // Runs a program as the superuser after the system's administrator prompt: `osascript`
    // with a "do shell script" where it is the system's own (macOS), elsewhere `pkexec` with
    // the program and its arguments as its own arguments.
#if defined(__APPLE__)
    bool system_osascript = true;
#else
    bool system_osascript = false;
#endif
    std::string pkexec = "/usr/bin/pkexec";
};

// The table in force (a copy, so a concurrent install never tears a read).
Programs programs();
// Replaces the table; tests point entries at recorder programs.
void install(Programs table);

// The program that opens documents, folders and addresses under this table: `open` where
// it is the system's own, `xdg_open` elsewhere.
std::string opener(const Programs& table);

// The arguments that keep the computer from idle sleep until process `pid` ends:
// "-i", "-w", the pid.
std::vector<std::string> caffeinate_args(pid_t pid);

// The arguments that list every process, its environment after its command, without width
// limit or header: "-A", "-E", "-ww", "-o", "pid=,ppid=,command=" for the system's own `ps`,
// with "e" in place of "-E" for procps.
std::vector<std::string> ps_listing_args(const Programs& table);

// Whether `program` names an executable regular file (a path) or one is found in PATH.
bool runnable(const std::string& program);

}  // namespace vesparol_common::system
