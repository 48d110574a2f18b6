// libcurl, opened on the first call that needs it.
//
// Linked in, libcurl brings some thirty libraries (two TLS stacks, Kerberos, LDAP, SSH, RTMP)
// that the dynamic loader maps and binds at every start: two thirds of the start of a
// command that makes no request at all (`--version`, `help`, the tray's second start). The
// program defines the libcurl functions it calls itself, each forwarding to the library,
// which is opened (its own symbols bound at once, none shared) when the first of them runs.
// A missing library ends the process as the dynamic loader would have at its start.
//
// Each name is written in parentheses so that libcurl's type-checking macros of the same
// names never expand here.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <unistd.h>

#include <curl/curl.h>

#ifndef VESPAROL_CURL_SONAME
#error "VESPAROL_CURL_SONAME names the libcurl to open"
#endif

namespace {

[[noreturn]] void curl_library_missing(const char* what) {
    std::fprintf(stderr, "vesparol-helper: %s\n", what != nullptr ? what : "could not open " VESPAROL_CURL_SONAME);
    std::fflush(stderr);
    ::_exit(127);
}

void* curl_library() {
    static void* const handle = [] {
        void* opened = ::dlopen(VESPAROL_CURL_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (opened == nullptr) curl_library_missing(::dlerror());
        return opened;
    }();
    return handle;
}

template <class Function>
Function curl_function(const char* name) {
    void* found = ::dlsym(curl_library(), name);
    if (found == nullptr) curl_library_missing(::dlerror());
    return reinterpret_cast<Function>(found);
}

// The function `name` of libcurl, looked up once, with the type of our declaration of it.
#define VESPAROL_CURL(name) \
    static const auto real = curl_function<decltype(&(name))>(#name)

// libcurl's variadic setters take a long, an object pointer, a function pointer or a
// curl_off_t, by the range the option's number lies in; each is handed on as what it is.
template <class Setter, class Handle, class Option>
auto curl_set(Setter real, Handle* handle, Option option, std::va_list args) {
    if (option < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(args, long));
    if (option < CURLOPTTYPE_FUNCTIONPOINT) return real(handle, option, va_arg(args, void*));
    if (option < CURLOPTTYPE_OFF_T) return real(handle, option, va_arg(args, void (*)()));
    if (option < CURLOPTTYPE_BLOB) return real(handle, option, va_arg(args, curl_off_t));
    return real(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode(curl_global_init)(long flags) {
    VESPAROL_CURL(curl_global_init);
    return real(flags);
}

CURL*(curl_easy_init)(void) {
    VESPAROL_CURL(curl_easy_init);
    return real();
}

CURLcode(curl_easy_setopt)(CURL* handle, CURLoption option, ...) {
    VESPAROL_CURL(curl_easy_setopt);
    std::va_list args;
    va_start(args, option);
    CURLcode result = curl_set(real, handle, option, args);
    va_end(args);
    return result;
}

// Every piece of information is written through a pointer.
CURLcode(curl_easy_getinfo)(CURL* handle, CURLINFO info, ...) {
    VESPAROL_CURL(curl_easy_getinfo);
    std::va_list args;
    va_start(args, info);
    CURLcode result = real(handle, info, va_arg(args, void*));
    va_end(args);
    return result;
}

CURLcode(curl_easy_perform)(CURL* handle) {
    VESPAROL_CURL(curl_easy_perform);
    return real(handle);
}

void(curl_easy_cleanup)(CURL* handle) {
    VESPAROL_CURL(curl_easy_cleanup);
    real(handle);
}

void(curl_easy_reset)(CURL* handle) {
    VESPAROL_CURL(curl_easy_reset);
    real(handle);
}

CURLcode(curl_easy_pause)(CURL* handle, int bitmask) {
    VESPAROL_CURL(curl_easy_pause);
    return real(handle, bitmask);
}

const char*(curl_easy_strerror)(CURLcode code) {
    VESPAROL_CURL(curl_easy_strerror);
    return real(code);
}

curl_slist*(curl_slist_append)(curl_slist* list, const char* line) {
    VESPAROL_CURL(curl_slist_append);
    return real(list, line);
}

void(curl_slist_free_all)(curl_slist* list) {
    VESPAROL_CURL(curl_slist_free_all);
    real(list);
}

CURLM*(curl_multi_init)(void) {
    VESPAROL_CURL(curl_multi_init);
    return real();
}

CURLMcode(curl_multi_setopt)(CURLM* multi, CURLMoption option, ...) {
    VESPAROL_CURL(curl_multi_setopt);
    std::va_list args;
    va_start(args, option);
    CURLMcode result = curl_set(real, multi, option, args);
    va_end(args);
    return result;
}

CURLMcode(curl_multi_add_handle)(CURLM* multi, CURL* handle) {
    VESPAROL_CURL(curl_multi_add_handle);
    return real(multi, handle);
}

CURLMcode(curl_multi_remove_handle)(CURLM* multi, CURL* handle) {
    VESPAROL_CURL(curl_multi_remove_handle);
    return real(multi, handle);
}

CURLMcode(curl_multi_perform)(CURLM* multi, int* running) {
    VESPAROL_CURL(curl_multi_perform);
    return real(multi, running);
}

CURLMcode(curl_multi_poll)(CURLM* multi, curl_waitfd extra[], unsigned int extra_count, int timeout_ms, int* ready) {
    VESPAROL_CURL(curl_multi_poll);
    return real(multi, extra, extra_count, timeout_ms, ready);
}

CURLMcode(curl_multi_wakeup)(CURLM* multi) {
    VESPAROL_CURL(curl_multi_wakeup);
    return real(multi);
}

CURLMsg*(curl_multi_info_read)(CURLM* multi, int* queued) {
    VESPAROL_CURL(curl_multi_info_read);
    return real(multi, queued);
}

CURLMcode(curl_multi_cleanup)(CURLM* multi) {
    VESPAROL_CURL(curl_multi_cleanup);
    return real(multi);
}

}  // extern "C"
